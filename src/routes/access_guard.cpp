/*
 * Decides whether a request may reach its handler, and builds the cookies that carry a login.
 * guarded wraps a handler so that each call goes through admit first, which accepts a valid
 * session cookie or the key in a Bearer header and otherwise writes the refusal itself. Wrong keys
 * are tallied by client address in access.wrongKeys, which the login route shares through
 * refuseWhileLimited and noteWrongKey. The order is to check the limit, then the key, then note a
 * failure.
 */
#include <ctime>

#include "base/process_log.hpp"
#include "routes/access.hpp"

namespace palaverly::routes {
namespace {

std::int64_t secondsNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// "Bearer KEY": the scheme without regard to case, as HTTP has it. Another scheme (a proxy's
// Basic credentials, say) carries no key and is not counted as a wrong one.
std::optional<std::string_view> bearerKey(const net::HttpRequest& request) {
  auto authorization = request.headers.get("Authorization");
  if (!authorization) return std::nullopt;
  std::string_view value = *authorization;
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // Setting bit 0x20 lowers an ASCII letter, 'B' (0x42) to 'b' (0x62), and leaves the space
    // (0x20) as it is.
    if ((value[i] | 0x20) != kScheme[i]) return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // A header with the scheme and nothing after it gives an empty key, not nullopt, so it is still
  // checked as a key.
  return value;
}

void refuse(net::HttpResponse& response, std::string_view text) {
  net::writeError(response, 401, text);
  response.headers.set("WWW-Authenticate", "Bearer realm=\"palaverly\"");
}

// Whether the request may go on to its handler; when not, the answer is written.
bool admit(Access& access, const net::HttpRequest& request, net::HttpResponse& response) {
  // The cookie comes first, so a valid session passes even while its address is limited. A bad or
  // expired one is not noted as a wrong key; the header is tried next.
  if (auto token = sessionCookie(request); token && access.key.tokenValid(*token, secondsNow())) return true;
  if (auto key = bearerKey(request)) {
    // Before the comparison, so that a limited address learns nothing about its guess: even the
    // right key gets the 429.
    if (refuseWhileLimited(access, request, response)) return false;
    if (access.key.matches(*key)) return true;
    noteWrongKey(access, request, " (Authorization header)");
    refuse(response, "wrong access key");
    return false;
  }
  refuse(response, "access key required");
  return false;
}

boost::asio::awaitable<void> guardedCall(Access& access, const net::HttpHandler& handler,
                                         net::HttpExchange& exchange) {
  if (!admit(access, exchange.request(), exchange.response())) co_return;
  co_await handler(exchange);
}

}  // namespace

net::HttpHandler guarded(Access& access, net::HttpHandler handler) {
  // Asked once, when the route is registered: without a key the handler goes in bare and its
  // requests never meet admit.
  if (!access.key.required()) return handler;
  // The router keeps this function for the server's life, and with it the handler that each
  // call's coroutine refers to.
  return [&access, handler = std::move(handler)](net::HttpExchange& exchange) {
    return guardedCall(access, handler, exchange);
  };
}

std::optional<std::string_view> sessionCookie(const net::HttpRequest& request) {
  for (std::string_view field : request.headers.values("Cookie")) {
    while (!field.empty()) {
      std::size_t end = field.find(';');
      std::string_view pair = field.substr(0, end);
      // With no ';' left the pair was the whole rest, and the empty field ends the loop. Otherwise
      // "a=1; b=2" leaves " b=2", whose space is stripped on the next turn.
      field = end == std::string_view::npos ? std::string_view() : field.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // The size test keeps the index in range, and the '=' keeps out a longer name that merely
      // begins the same way. The first match wins, even with an empty value.
      if (pair.size() > kSessionCookie.size() && pair.starts_with(kSessionCookie) && pair[kSessionCookie.size()] == '=') {
        return pair.substr(kSessionCookie.size() + 1);
      }
    }
  }
  return std::nullopt;
}

bool refuseWhileLimited(Access& access, const net::HttpRequest& request, net::HttpResponse& response) {
  const auto verdict = access.wrongKeys.check(request.clientAddress);
  if (verdict.allowed) return false;
  net::writeError(response, 429, "too many wrong keys; try again in a minute");
  response.headers.set("Retry-After", std::to_string(verdict.retryAfter.count()));
  return true;
}

void noteWrongKey(Access& access, const net::HttpRequest& request, std::string_view how) {
  access.wrongKeys.failed(request.clientAddress);
  base::logLine("login refused for " + request.clientAddress + ": wrong key" + std::string(how));
}

std::string sessionCookieHeader(const Access& access, const net::HttpRequest& request) {
  // The token's expiry and the cookie's Max-Age come from one lifetime, so the browser drops the
  // cookie about when the token lapses.
  const std::int64_t expiry = secondsNow() + kSessionLifetime.count();
  std::string header = std::string(kSessionCookie) + "=" + access.key.issueToken(expiry) +
                       "; Path=/; Max-Age=" + std::to_string(kSessionLifetime.count()) + "; HttpOnly; SameSite=Strict";
  if (request.overTls) header += "; Secure";
  return header;
}

std::string clearedSessionCookieHeader(const net::HttpRequest& request) {
  // Name and Path must equal those of sessionCookieHeader, or the browser would keep the old
  // cookie beside this one.
  std::string header = std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  if (request.overTls) header += "; Secure";
  return header;
}

}  // namespace palaverly::routes
