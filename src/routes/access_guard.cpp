/*
 * Admits a request by its session cookie or, failing that, by its bearer key, and issues and
 * clears that cookie. guard wraps admit, which tries liveSession first and only then
 * checkBearerKey, so a logged-in page is not held up by the wrong-key limits. A bearer key passes
 * refuseWhileLimited before it is compared, and a wrong one goes to noteWrongKey, which feeds the
 * counters that the next refuseWhileLimited reads. Those counters live in the shared Access, which
 * must outlive the handler.
 */
#include <ctime>

#include "base/process_log.hpp"
#include "routes/access.hpp"

namespace palaverly::routes {
namespace {

std::int64_t secondsNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

base::Error refuse(net::HttpResponse& response, std::string text) {
  response.headers.set("WWW-Authenticate", "Bearer realm=\"palaverly\"");
  return base::failure(base::ErrorKind::unauthorized, std::move(text));
}

// Lets the request go on to its handler, noting whom it let in; or hands back the refusal.
net::RouteAnswer admit(Access& access, net::HttpExchange& exchange) {
  net::HttpRequest& request = exchange.request();
  if (auto session = liveSession(access, request)) {
    // A session of the shared key has an empty name, so it leaves person empty; sharedKey is set
    // only for a bearer token.
    request.person = std::move(session->name);
    co_return base::Result<void>();
  }
  auto key = bearerKey(request);
  if (!key) co_return refuse(exchange.response(), access.people.active() ? "login required" : "access key required");
  auto verdict = co_await checkBearerKey(access, request, *key, exchange.response());
  if (!verdict) co_return std::move(verdict).error();
  switch (verdict->kind) {
    case BearerVerdict::Kind::sharedKey: request.sharedKey = true; break;
    case BearerVerdict::Kind::person: request.person = std::move(verdict->person); break;
  }
  co_return base::Result<void>();
}

}  // namespace

net::RouteHandler guard(Access& access) {
  // Decided once, when the guard is made: a null handler here means no later request is checked by
  // it.
  if (!access.required()) return {};
  return [&access](net::HttpExchange& exchange) { return admit(access, exchange); };
}

// "Bearer KEY": the scheme without regard to case, as HTTP has it. Another scheme (a proxy's
// Basic credentials, say) carries no key and is not counted as a wrong one.
std::optional<std::string_view> bearerKey(const net::HttpRequest& request) {
  auto authorization = request.headers.get("Authorization");
  if (!authorization) return std::nullopt;
  std::string_view value = *authorization;
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // Setting bit 0x20 turns 'B' into 'b' and leaves the space as it is, so "BEARER abc" matches
    // too.
    if ((value[i] | 0x20) != kScheme[i]) return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // May be empty, for "Bearer " with nothing after it; that still counts as a key sent, and admit
  // has it checked like another.
  return value;
}

std::optional<std::string_view> sessionCookie(const net::HttpRequest& request) {
  for (std::string_view field : request.headers.values("Cookie")) {
    while (!field.empty()) {
      std::size_t end = field.find(';');
      std::string_view pair = field.substr(0, end);
      field = end == std::string_view::npos ? std::string_view() : field.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // The length test keeps the index in range, and the '=' test rejects longer names:
      // "palaverly_session2=x" starts with the name but has '2' where '=' must be. The first match
      // wins, even with an empty value.
      if (pair.size() > kSessionCookie.size() && pair.starts_with(kSessionCookie) && pair[kSessionCookie.size()] == '=') {
        return pair.substr(kSessionCookie.size() + 1);
      }
    }
  }
  return std::nullopt;
}

std::optional<services::Session> liveSession(const Access& access, const net::HttpRequest& request) {
  auto token = sessionCookie(request);
  if (!token) return std::nullopt;
  // With a users file the shared key is for scripts only; its sessions are the pages' of a room
  // without people.
  const auto secretFor = [&access](std::string_view name) -> const services::TokenSecret* {
    // The name in the token picks the secret, and null means that no session of that kind counts
    // now. Once a users file is active, a shared-key session issued earlier is therefore no longer
    // accepted, even before it expires.
    if (name.empty()) return access.key.required() && !access.people.active() ? &access.key.tokenSecret() : nullptr;
    return access.people.active() ? &access.peopleSecret : nullptr;
  };
  auto session = services::readSessionToken(*token, secretFor);
  // Expiry is in seconds and exclusive: a session with expiry 1000 is already over at second 1000.
  if (!session || session->expiry <= secondsNow() || access.ended.ended(session->id)) return std::nullopt;
  if (session->name.empty()) {
    // Issue times are in milliseconds, so a session issued after the cut-off within the same
    // second still counts; one issued exactly at it does too.
    if (session->issuedMs < access.ended.sharedValidFromMs()) return std::nullopt;
    return session;
  }
  const auto validFrom = access.people.validFromMs(session->name);
  if (!validFrom || session->issuedMs < *validFrom) return std::nullopt;
  return session;
}

boost::asio::awaitable<base::Result<bool>> personKeyMatches(Access& access, std::string name, std::string key,
                                                            net::HttpResponse& response) {
  // A remembered key skips the pool, so a script that sends its key with each request does not
  // queue for the costly check every time.
  if (access.people.keyRemembered(name, key)) co_return true;
  // Built apart from the co_await: GCC 12 miscompiles a capturing lambda inside one.
  auto check = [&access, &name, &key] { return access.people.keyMatches(name, key); };
  // The lambda refers to name and key, which are by-value parameters and so live in this
  // coroutine's frame until the check is done; as references to a caller's strings they could
  // dangle.
  std::optional<bool> matches = co_await access.keyChecks.run(std::move(check));
  if (!matches) {
    response.headers.set("Retry-After", "1");
    co_return base::failure(base::ErrorKind::unavailable, "too many key checks at once, try again");
  }
  co_return *matches;
}

boost::asio::awaitable<base::Result<BearerVerdict>> checkBearerKey(Access& access, const net::HttpRequest& request,
                                                                   std::string_view key, net::HttpResponse& response) {
  // Comes before any comparison, so while a limit holds even the right key is refused.
  if (auto allowed = refuseWhileLimited(access, request, response); !allowed) co_return std::move(allowed).error();
  if (access.key.matches(key)) co_return BearerVerdict{BearerVerdict::Kind::sharedKey, {}};
  if (access.people.active()) {
    auto name = services::nameOfPersonKey(key);
    if (name && access.people.isPerson(*name)) {
      // Repeats the address limits and adds the person's own, before the costly check: a person
      // whose key was tried too often from elsewhere is refused here even if this address has no
      // failures.
      if (auto allowed = refuseWhileLimited(access, request, response, *name); !allowed) {
        co_return std::move(allowed).error();
      }
      auto matches = co_await personKeyMatches(access, *name, std::string(key), response);
      // A full queue leaves here as an error, before noteWrongKey, so a busy server does not count
      // against the client.
      if (!matches) co_return std::move(matches).error();
      if (*matches) co_return BearerVerdict{BearerVerdict::Kind::person, std::move(*name)};
      noteWrongKey(access, request, " (Authorization header)", *name);
      co_return refuse(response, "wrong key");
    }
  }
  // Reached also by a key that names no existing person. It counts against the addresses only, and
  // with a users file its text is the same "wrong key" as for a real person.
  noteWrongKey(access, request, " (Authorization header)");
  co_return refuse(response, access.people.active() ? "wrong key" : "wrong access key");
}

base::Result<void> refuseWhileLimited(Access& access, const net::HttpRequest& request, net::HttpResponse& response,
                                      std::string_view person) {
  auto verdict = access.wrongKeys.check(request.clientAddress);
  // Four addresses of one IPv4 /24 with five wrong keys each reach the network's 20, so a fifth
  // address there is refused without a failure of its own.
  if (verdict.allowed) verdict = access.wrongKeysByNetwork.check(services::wrongKeyNetwork(request.clientAddress));
  if (verdict.allowed) verdict = access.allWrongKeys.check();
  if (verdict.allowed && !person.empty()) verdict = access.wrongNames.check(person);
  if (verdict.allowed) return {};
  // The wait is that of the first limiter that refused; the later ones are not asked.
  response.headers.set("Retry-After", std::to_string(verdict.retryAfter.count()));
  return base::failure(base::ErrorKind::tooManyRequests, "too many wrong keys; try again in a minute");
}

void noteWrongKey(Access& access, const net::HttpRequest& request, std::string_view how, std::string_view person) {
  access.wrongKeys.failed(request.clientAddress);
  access.wrongKeysByNetwork.failed(services::wrongKeyNetwork(request.clientAddress));
  if (access.allWrongKeys.failed()) {
    base::logLine("wrong keys: " + std::to_string(access.allWrongKeys.allowed()) +
                  " in a minute from all addresses; every key waits for the minute's end");
  }
  std::string line = "login refused for " + request.clientAddress + ": wrong key";
  if (!person.empty()) {
    access.wrongNames.failed(person);
    line += " of " + std::string(person);
  }
  base::logLine(line + std::string(how));
}

std::string sessionCookieHeader(const Access& access, const net::HttpRequest& request, const std::string& person) {
  const std::int64_t now = secondsNow();
  const services::Session session{person, services::millisecondsNow(), now + kSessionLifetime.count(),
                                  services::newSessionId()};
  // Must agree with secretFor in liveSession, or the new cookie would be rejected on the next
  // request.
  const services::TokenSecret& secret = person.empty() ? access.key.tokenSecret() : access.peopleSecret;
  // Max-Age is 30 * 24 * 3600 = 2592000 seconds, the same span as the expiry signed into the
  // token, so cookie and session end together.
  std::string header = std::string(kSessionCookie) + "=" + services::issueSessionToken(session, secret) +
                       "; Path=/; Max-Age=" + std::to_string(kSessionLifetime.count()) + "; HttpOnly; SameSite=Strict";
  // Only over TLS, since browsers generally discard a Secure cookie set over plain HTTP and the
  // login would not last.
  if (request.overTls) header += "; Secure";
  return header;
}

std::string clearedSessionCookieHeader(const net::HttpRequest& request) {
  // Name and Path match those of sessionCookieHeader, as they must for the browser to replace that
  // cookie; Max-Age=0 then removes it. The token itself is ended by what liveSession consults, not
  // here.
  std::string header = std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  if (request.overTls) header += "; Secure";
  return header;
}

}  // namespace palaverly::routes
