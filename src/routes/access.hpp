#pragma once
// The door of a deployment with an access key: which requests carry the key (a session
// cookie from /api/login, or "Authorization: Bearer KEY" for scripts), and the guard that
// answers the others with 401 before their handler, the WebSocket's upgrade included.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_exchange.hpp"
#include "services/access_key.hpp"
#include "services/login_attempts.hpp"

namespace palaverly::routes {

inline constexpr std::string_view kSessionCookie = "palaverly_session";
inline constexpr std::chrono::seconds kSessionLifetime = std::chrono::hours(24 * 30);

struct Access {
  explicit Access(std::string_view key) : key(key) {}
  const services::AccessKey key;
  services::LoginAttempts wrongKeys;
};

// The handler as it is without a key; with one, behind the door.
net::HttpHandler guarded(Access& access, net::HttpHandler handler);

// The value of the session cookie, when the request sends one.
std::optional<std::string_view> sessionCookie(const net::HttpRequest& request);

// Refuses a key tried too often from this address: 429 with Retry-After. False when the key
// may be tried.
bool refuseWhileLimited(Access& access, const net::HttpRequest& request, net::HttpResponse& response);
// Counts a wrong key from the request's client and logs it, with the address and never the key.
void noteWrongKey(Access& access, const net::HttpRequest& request, std::string_view how);

// "Set-Cookie" for a new session, or one that ends the session at once.
std::string sessionCookieHeader(const Access& access, const net::HttpRequest& request);
std::string clearedSessionCookieHeader(const net::HttpRequest& request);

}  // namespace palaverly::routes
