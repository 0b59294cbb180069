#pragma once
// The door of a deployment with an access key or a users file: which requests carry a session
// (the cookie of /api/login) or a key ("Authorization: Bearer KEY": the shared access key, or a
// person's own key for scripts), and the guard that answers the others with 401 before their
// handler, the WebSocket's upgrade included. What it let in goes into the request: the person
// (`person`), or the shared key as a bearer token (`sharedKey`).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/work_pool.hpp"
#include "net/http_exchange.hpp"
#include "net/router.hpp"
#include "services/access_key.hpp"
#include "services/ended_sessions.hpp"
#include "services/login_attempts.hpp"
#include "services/people.hpp"
#include "services/session_token.hpp"

namespace palaverly::routes {

inline constexpr std::string_view kSessionCookie = "palaverly_session";
inline constexpr std::chrono::seconds kSessionLifetime = std::chrono::hours(24 * 30);
// Wrong keys a minute from one network, and from every address together, before keys wait for
// the minute's end (one address may try five).
inline constexpr unsigned kWrongKeysPerNetwork = 20;
inline constexpr unsigned kWrongKeysInAll = 100;

struct Access {
  Access(std::string_view key, services::People& people, services::EndedSessions& ended,
         services::TokenSecret peopleSecret, base::WorkPool& keyChecks)
      : key(key), people(people), ended(ended), peopleSecret(peopleSecret), keyChecks(keyChecks) {}

  // Whether the door is shut: an access key, or a users file.
  bool required() const { return key.required() || people.active(); }

  const services::AccessKey key;
  services::People& people;
  services::EndedSessions& ended;
  const services::TokenSecret peopleSecret;  // signs people's sessions; unused without a users file
  // The memory-hard checks of people's keys, off the pages' threads and a few at a time.
  base::WorkPool& keyChecks;
  services::LoginAttempts wrongKeys;   // per client address
  // Per IPv4 /24 and IPv6 /64, where one client may hold many addresses.
  services::LoginAttempts wrongKeysByNetwork{kWrongKeysPerNetwork};
  services::WrongKeyCeiling allWrongKeys{kWrongKeysInAll};
  services::LoginAttempts wrongNames;  // per person: many addresses cannot guess one person's key
};

// The door, as a route's gate (net::RouteDeclaration): null without a key or users file.
net::RouteHandler guard(Access& access);

// The value of the session cookie, when the request sends one.
std::optional<std::string_view> sessionCookie(const net::HttpRequest& request);
// The request's session when its cookie holds one that counts now: signed, not expired, not
// logged out, and for a person one that exists and has not ended their sessions since.
std::optional<services::Session> liveSession(const Access& access, const net::HttpRequest& request);

// What a bearer key turned out to be; or the refusal (unauthorized, too many requests,
// unavailable), whose headers (WWW-Authenticate, Retry-After) are set on the response.
struct BearerVerdict {
  enum class Kind { sharedKey, person } kind = Kind::sharedKey;
  std::string person;
};
boost::asio::awaitable<base::Result<BearerVerdict>> checkBearerKey(Access& access, const net::HttpRequest& request,
                                                                   std::string_view key, net::HttpResponse& response);
// The key of "Authorization: Bearer KEY", when the request sends one.
std::optional<std::string_view> bearerKey(const net::HttpRequest& request);

// Whether `key` is the person's, the memory-hard check off this thread; unavailable when the
// checks' threads are busy and their queue is full (Retry-After is set then).
boost::asio::awaitable<base::Result<bool>> personKeyMatches(Access& access, std::string name, std::string key,
                                                            net::HttpResponse& response);

// Refuses a key tried too often from this address, or for this person: too many requests, with
// Retry-After set. Succeeds when the key may be tried.
base::Result<void> refuseWhileLimited(Access& access, const net::HttpRequest& request, net::HttpResponse& response,
                                      std::string_view person = {});
// Counts a wrong key from the request's client (and against the person, when one is named) and
// logs it, with the address and never the key.
void noteWrongKey(Access& access, const net::HttpRequest& request, std::string_view how,
                  std::string_view person = {});

// "Set-Cookie" for a new session of `person` (empty: of the shared key), or one that ends the
// session at once.
std::string sessionCookieHeader(const Access& access, const net::HttpRequest& request, const std::string& person);
std::string clearedSessionCookieHeader(const net::HttpRequest& request);

}  // namespace palaverly::routes
