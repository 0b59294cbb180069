/*
 * Answers login, logout and who-am-I requests, all over one shared Access. A login checks a
 * person's name and key while the people list is active, or else the shared access key, and
 * answers with a session cookie. Logout and the identity answer start from the session that
 * liveSession finds for the request. The session's name tells the two kinds apart: empty for the
 * shared key, otherwise a person's, and both later steps depend on that.
 */
#include <array>
#include <ctime>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/process_log.hpp"
#include "base/unicode.hpp"
#include "routes/access.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {
namespace {

constexpr std::string_view kOk = R"({"status":"ok"})";

std::int64_t secondsNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A logout's body: nothing, or an object whose "everywhere" is true, false or null.
base::Result<bool> everywhereFromRequest(std::string_view body) {
  if (base::trimSpace(body).empty()) return false;
  auto document = base::JsonDocument::parse(body, base::JsonExtent::firstValue);
  if (!document) return base::failure(base::ErrorKind::badRequest, "bad json");
  const base::JsonView root = document->root();
  if (root.isNull()) return false;
  if (root.kind() != base::JsonKind::object) return base::failure(base::ErrorKind::badRequest, "bad json");
  bool everywhere = false;
  // The last matching member that is not null decides: true followed by null stays true, true
  // followed by false gives false.
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!base::jsonKeyMatches(root.memberName(i), "everywhere")) continue;
    const base::JsonView value = root.memberValue(i);
    if (value.isNull()) continue;
    if (value.kind() != base::JsonKind::boolean) return base::failure(base::ErrorKind::badRequest, "bad json");
    everywhere = value.boolean();
  }
  return everywhere;
}

// Every session of the session's owner ends: a person's in the users file, the shared key's
// in the ended sessions' file.
base::Result<void> endEverySession(Access& access, const services::Session& session) {
  // handleLogin gives shared-key sessions an empty name, so their holders cannot be told apart and
  // all of them are ended together.
  if (session.name.empty()) {
    access.ended.endSharedSessions(services::millisecondsNow());
    return {};
  }
  return access.people.endSessions(session.name);
}

}  // namespace

net::RouteAnswer handleLogin(Access& access, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  auto document = base::JsonDocument::parse(request.body, base::JsonExtent::firstValue);
  std::string name, key;
  const std::array<base::JsonTextField, 2> fields{{{"name", &name}, {"key", &key}}};
  if (!document || !base::decodeTextFields(document->root(), fields)) {
    co_return base::failure(base::ErrorKind::badRequest, "bad json");
  }
  // Without a key there is nothing to log in to; the page goes on as it would.
  if (!access.required()) {
    net::writeJson(response, kOk);
    co_return base::Result<void>();
  }
  if (access.people.active()) {
    if (name.empty() || key.empty()) co_return base::failure(base::ErrorKind::badRequest, "name and key required");
    // Only a person's name is counted and logged: any other is no one's, and may hold anything.
    const bool person = access.people.isPerson(name);
    // The limit is asked before the key is compared, here and in the shared-key branch, so a
    // refused request learns nothing about its guess.
    if (auto allowed = refuseWhileLimited(access, request, response, person ? name : std::string_view()); !allowed) {
      co_return allowed;
    }
    base::Result<bool> matches = false;
    if (person) matches = co_await personKeyMatches(access, name, key, response);
    // An error from personKeyMatches is passed on as it is; a key that does not match is the value
    // false, handled next.
    if (!matches) co_return std::move(matches).error();
    if (!*matches) {
      noteWrongKey(access, request, person ? "" : " (no such person)", person ? name : std::string_view());
      co_return base::failure(base::ErrorKind::unauthorized, "wrong name or key");
    }
    base::logLine("login of " + name + " from " + request.clientAddress);
    response.headers.set("Set-Cookie", sessionCookieHeader(access, request, name));
  } else {
    if (auto allowed = refuseWhileLimited(access, request, response); !allowed) co_return allowed;
    if (!access.key.matches(key)) {
      noteWrongKey(access, request, "");
      co_return base::failure(base::ErrorKind::unauthorized, "wrong access key");
    }
    // The empty name marks the session as the shared key's, which endEverySession and handleMe
    // rely on.
    response.headers.set("Set-Cookie", sessionCookieHeader(access, request, std::string()));
  }
  response.headers.set("Cache-Control", "no-store");
  net::writeJson(response, kOk);
  co_return base::Result<void>();
}

net::RouteAnswer handleLogout(Access& access, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  // The body is decoded first, so a malformed one is refused before any session ends or the cookie
  // is cleared.
  auto everywhere = everywhereFromRequest(request.body);
  if (!everywhere) co_return std::move(everywhere).error();
  const auto session = liveSession(access, request);
  // Ending every session requires knowing whose they are; a plain logout without a live session
  // still succeeds and clears the cookie.
  if (*everywhere && !session) co_return base::failure(base::ErrorKind::unauthorized, "login required");
  if (session) {
    // A full list of ended sessions ends every session of the name instead, this one with them.
    if (*everywhere || !access.ended.end(session->id, session->expiry, secondsNow())) {
      if (auto ended = endEverySession(access, *session); !ended) {
        base::logLine("sessions not ended: " + ended.error().message);
        // Returning here skips the cookie's clearing, so the client is not told it is logged out
        // when its sessions may live on.
        co_return base::failure(base::ErrorKind::internal, "the sessions could not be ended: " + ended.error().message);
      }
      base::logLine("every session of " + (session->name.empty() ? std::string("the access key") : session->name) +
                    " ended");
    }
  }
  response.headers.set("Set-Cookie", clearedSessionCookieHeader(request));
  response.headers.set("Cache-Control", "no-store");
  net::writeJson(response, kOk);
  co_return base::Result<void>();
}

net::RouteAnswer handleMe(Access& access, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  std::string person;
  // A live session wins: a bearer key sent along with it is not looked at. A shared-key session
  // leaves the name empty, which is written as null below.
  if (auto session = liveSession(access, request)) {
    person = std::move(session->name);
  } else if (auto key = bearerKey(request); key && access.people.active()) {
    // A refusal is not this route's answer: a wrong key just names nobody.
    net::HttpResponse refusal;
    // The check gets a response of its own, which is then dropped, so nothing it sets there
    // reaches this answer.
    auto verdict = co_await checkBearerKey(access, request, *key, refusal);
    if (verdict && verdict->kind == BearerVerdict::Kind::person) person = std::move(verdict->person);
  }
  base::JsonWriter out;
  // With an access key but no active people, the body is {"people":false,"key":true,"name":null}.
  out.beginObject().key("people").boolean(access.people.active()).key("key").boolean(access.required()).key("name");
  if (person.empty()) {
    out.null();
  } else {
    out.string(person);
  }
  out.endObject();
  response.headers.set("Cache-Control", "no-store");
  net::writeJson(response, out.take());
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
