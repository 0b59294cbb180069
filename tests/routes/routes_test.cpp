// Every route of the table, run through the router as the connection runs it, without a socket:
// the methods each answers, and the status each of its failures is answered with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "routes/room_fixture.hpp"

namespace palaverly::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kReadsOnly = "GET only";
constexpr std::string_view kActsOnly = "POST only";

// A multipart form of one part.
net::HttpRequest uploadRequest(std::string_view fieldName, std::string_view fileName, std::string_view content) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(fieldName) + "\"";
  if (!fileName.empty()) body += "; filename=\"" + std::string(fileName) + "\"";
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n--XyZ--\r\n";
  net::HttpRequest request = makeRequest("POST", "/api/upload", std::move(body));
  request.headers.add("Content-Type", "multipart/form-data; boundary=XyZ");
  return request;
}

constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n and the rest";

struct MethodCase {
  const char* name;
  const char* method;
  const char* target;
  std::string_view refusal;  // the 405's text; empty: the route answers this method
};

// A route that reads answers GET and HEAD alone, one that acts POST alone, in that letter case;
// the rest answer every method themselves.
TEST(RouteMethods, TheTableDecidesWhichMethodsReachAHandler) {
  Room room;
  const MethodCase cases[] = {
      {"the probe's HEAD", "HEAD", "/healthz", {}},
      {"a POST to the probe", "POST", "/healthz", kReadsOnly},
      {"the metrics in lower case", "get", "/metrics", kReadsOnly},
      {"a POST to the history", "POST", "/api/history", kReadsOnly},
      {"a DELETE of a search", "DELETE", "/api/search?q=a", kReadsOnly},
      {"a PUT to who is there", "PUT", "/api/me", kReadsOnly},
      {"the history's HEAD", "HEAD", "/api/history", {}},
      {"a GET of a send", "GET", "/api/send", kActsOnly},
      {"a send in lower case", "post", "/api/send", kActsOnly},
      {"a HEAD of the login", "HEAD", "/api/login", kActsOnly},
      {"a GET of the logout", "GET", "/api/logout", kActsOnly},
      {"a PUT of an upload", "PUT", "/api/upload", kActsOnly},
      {"a GET of the stop", "GET", "/api/stop", kActsOnly},
      {"the agents deleted", "DELETE", "/api/agents", {}},
      {"the agents posted", "POST", "/api/agents", {}},
      {"the pad's DELETE", "DELETE", "/api/pad?key=none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = room.answer(c.method, c.target);
    const net::HttpResponse& response = exchange->response();
    if (c.refusal.empty()) {
      EXPECT_EQ(response.status, 200u) << response.body;
      EXPECT_FALSE(response.headers.has("Allow"));
      continue;
    }
    expectErrorForm(response, 405, c.refusal);
    EXPECT_EQ(response.headers.get("Allow").value_or(""), c.refusal == kReadsOnly ? "GET, HEAD" : "POST");
  }
}

// A method the pad does not know is an empty JSON-typed 200, as it always was; and the
// WebSocket's handshake, not the router, answers another method in its own words.
TEST(RouteMethods, RoutesOfEveryMethodAnswerTheRestThemselves) {
  Room room;
  auto pad = room.answer("PUT", "/api/pad");
  EXPECT_EQ(pad->response().status, 200u);
  EXPECT_EQ(pad->response().body, "");
  EXPECT_EQ(pad->response().headers.get("Content-Type").value_or(""), "application/json");

  auto socket = room.answer("POST", "/ws?user=ann");
  EXPECT_TRUE(socket->upgradeAsked());
  EXPECT_FALSE(socket->response().headers.has("Allow"));
}

struct ErrorCase {
  const char* name;
  net::HttpRequest request;
  unsigned status;
  std::string text;
};

void expectAnswers(Room& room, std::span<ErrorCase> cases) {
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = room.answer(std::move(c.request));
    expectErrorForm(exchange->response(), c.status, c.text);
  }
}

// What a client sent wrong is 400, what it may not do 403: by route, the failures that come
// from below the route (the log's cursors, the message's and the pad's decoding) as well as
// the route's own.
TEST(RouteErrors, EachFailureIsAnsweredWithTheStatusOfItsKind) {
  Room room;
  const std::string agent = room.agents.entries().front().config.name;
  ErrorCase cases[] = {
      {"a cursor that is no number", makeRequest("GET", "/api/history?before=12x"), 400, "bad cursor"},
      {"a cursor past the log's end", makeRequest("GET", "/api/history?after=999"), 400, "bad cursor"},
      {"a limit of nothing", makeRequest("GET", "/api/history?limit=0"), 400, "bad limit"},
      {"both ways at once", makeRequest("GET", "/api/history?before=0&after=0"), 400, "before and after together"},
      {"a search for nothing", makeRequest("GET", "/api/search"), 400, "missing q"},
      {"a search from a cursor past the end", makeRequest("GET", "/api/search?q=a&before=999"), 400, "bad cursor"},
      {"a search's limit past the most", makeRequest("GET", "/api/search?q=a&limit=100000"), 400, "bad limit"},
      {"a send that is no JSON", makeRequest("POST", "/api/send", "{"), 400, "bad json"},
      {"a send without text", makeRequest("POST", "/api/send", R"({"from":"ann"})"), 400, "from and text required"},
      {"a send in a room with a line break",
       makeRequest("POST", "/api/send", R"({"from":"ann","text":"hi","room":"a\nb"})"), 400,
       "room must not hold control characters"},
      {"a send as the system", makeRequest("POST", "/api/send", R"({"from":"System","text":"hi"})"), 403,
       "\"System\" is the server's own name"},
      {"a pad entry without a key", makeRequest("POST", "/api/pad", R"({"value":"v"})"), 400, "key required"},
      {"a pad entry by a name with a tab", makeRequest("POST", "/api/pad", R"({"key":"k","author":"a\tb"})"), 400,
       "name must not hold control characters (line breaks, tabs)"},
      {"a stop that is no JSON", makeRequest("POST", "/api/stop", "["), 400, "bad json"},
      {"a stop of a room with a line break", makeRequest("POST", "/api/stop", R"({"room":"a\nb"})"), 400,
       "room must not hold control characters"},
      {"a stop of another person's direct room",
       makeRequest("POST", "/api/stop", R"({"by":"bob","room":"dm:ann-)" + agent + R"("})"), 403,
       "the agents of another person's direct room are theirs to stop"},
      {"a login that is no JSON", makeRequest("POST", "/api/login", "nope"), 400, "bad json"},
      {"a logout's everywhere that is no boolean", makeRequest("POST", "/api/logout", R"({"everywhere":1})"), 400,
       "bad json"},
      {"a logout everywhere without a session", makeRequest("POST", "/api/logout", R"({"everywhere":true})"), 401,
       "login required"},
      {"a page as the system", makeRequest("GET", "/ws?user=system"), 400,
       "\"system\" is the server's own name (an agent's or the system's); choose another"},
      {"a form without its boundary", makeRequest("POST", "/api/upload", "x"), 400, "file too large or bad form"},
      {"a form without the file", uploadRequest("other", "cat.png", kPng), 400, "missing file field"},
      {"a file that is no image", uploadRequest("file", "notes.txt", "text"), 400, "unsupported image type"},
      {"an image that is not what it says", uploadRequest("file", "cat.png", "GIF89a"), 400, "not a png image"},
  };
  expectAnswers(room, cases);
}

// As the door lets a person in: the routes take the name from the request, never the body.
net::HttpRequest asPerson(net::HttpRequest request, std::string person) {
  request.person = std::move(person);
  return request;
}

// A person may act only as themselves and in the rooms they are in: each refusal is 403 (a
// page's claim to another name 400, before any upgrade), and what they may do still answers.
TEST(RouteErrors, APersonIsRefusedWhatIsAnothersOwn) {
  Room room;
  const std::string agent = room.agents.entries().front().config.name;
  ErrorCase cases[] = {
      {"a send under another's name",
       asPerson(makeRequest("POST", "/api/send", R"({"from":"bob","text":"hi"})"), "ann"), 403,
       "a person's key or session posts only under their own name"},
      {"a stop of every room", asPerson(makeRequest("POST", "/api/stop", "{}"), "ann"), 403,
       "name the room to stop: every room's agents are stopped only with the access key"},
      {"a stop of another's direct room, whatever the body says",
       asPerson(makeRequest("POST", "/api/stop", R"({"by":"bob","room":"dm:bob-)" + agent + R"("})"), "ann"), 403,
       "the agents of another person's direct room are theirs to stop"},
      {"a page that claims another name", asPerson(makeRequest("GET", "/ws?user=bob"), "ann"), 400,
       "this session is \"ann\"'s: the page cannot join as \"bob\""},
  };
  expectAnswers(room, cases);

  auto own = room.answer(asPerson(makeRequest("POST", "/api/stop", R"({"room":"dm:ann-)" + agent + R"("})"), "ann"));
  EXPECT_EQ(own->response().status, 200u) << own->response().body;
  auto sent = room.answer(asPerson(makeRequest("POST", "/api/send", R"({"text":"mine"})"), "ann"));
  EXPECT_EQ(sent->response().status, 200u) << sent->response().body;
}

// The answers that work still work, so that the cases above fail for their reason alone.
TEST(RouteErrors, TheSameRoutesAnswerWhatIsRight) {
  Room room;
  EXPECT_EQ(room.answer("POST", "/api/send", R"({"from":"ann","text":"hi"})")->response().status, 200u);
  auto history = room.answer("GET", "/api/history?limit=5");
  EXPECT_EQ(history->response().status, 200u);
  EXPECT_THAT(history->response().body, HasSubstr("\"hi\""));
  EXPECT_EQ(room.answer("GET", "/api/search?q=hi")->response().status, 200u);
  EXPECT_EQ(room.answer("POST", "/api/pad", R"({"key":"k","value":"v","author":"ann"})")->response().status, 200u);
  auto stop = room.answer("POST", "/api/stop", "");
  EXPECT_EQ(stop->response().body, "{\"status\":\"ok\",\"stopped\":0}\n");
  EXPECT_EQ(room.answer("POST", "/api/login", "{}")->response().status, 200u);
  auto upload = room.answer(uploadRequest("file", "cat.png", kPng));
  EXPECT_EQ(upload->response().status, 200u);
  EXPECT_THAT(upload->response().body, HasSubstr("/uploads/"));
  auto page = room.answer("GET", "/ws?user=ann");
  EXPECT_TRUE(page->upgradeAsked());
}

// A name refused never reaches the handshake: the page is told why, not switched.
TEST(RouteErrors, AWebSocketNameIsRefusedBeforeTheUpgrade) {
  Room room;
  auto refused = room.answer("GET", "/ws?user=a%0Ab");
  EXPECT_FALSE(refused->upgradeAsked());
  expectErrorForm(refused->response(), 400, "name must not hold control characters (line breaks, tabs)");
}

// Bounds the server holds to are the client's to hear as such: a full pad is 413, a full
// uploads directory 507; a set the pad refused changes nothing, and the JSON type set for the
// pad's answers does not survive into the error.
TEST(RouteErrors, AFullStoreIsAnsweredWithItsOwnStatus) {
  Room room({.accessKey = "", .padLimits = {.entries = 1, .bytes = 0}, .uploadsQuota = 40});
  ASSERT_EQ(room.answer("POST", "/api/pad", R"({"key":"a","value":"1","author":"ann"})")->response().status, 200u);
  auto full = room.answer("POST", "/api/pad", R"({"key":"b","value":"2","author":"ann"})");
  expectErrorForm(full->response(), 413, "pad is full: at most 1 entries");
  EXPECT_EQ(room.answer("POST", "/api/pad", R"({"key":"a","value":"3","author":"ann"})")->response().status, 200u);
  EXPECT_THAT(room.answer("GET", "/api/pad")->response().body, ::testing::Not(HasSubstr("\"b\"")));

  ASSERT_EQ(room.answer(uploadRequest("file", "cat.png", kPng))->response().status, 200u);
  auto noRoom = room.answer(uploadRequest("file", "dog.png", std::string(kPng) + " and more of it, much more"));
  expectErrorForm(noRoom->response(), 507, "uploads are full: at most 40 bytes");
}

// A room that stops says so to its probe, as text, never from a cache.
TEST(RouteErrors, TheProbeOfARoomThatStopsIsUnavailable) {
  Room room;
  auto working = room.answer("GET", "/healthz");
  EXPECT_EQ(working->response().status, 200u);
  EXPECT_EQ(working->response().body, "ok\n");
  room.hub->closeAllPages();
  auto stopping = room.answer("GET", "/healthz");
  expectErrorForm(stopping->response(), 503, "server is stopping");
  EXPECT_EQ(stopping->response().headers.get("Cache-Control").value_or(""), "no-store");
}

}  // namespace
}  // namespace palaverly::testing
