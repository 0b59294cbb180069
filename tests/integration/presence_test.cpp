// Who is here, who is at work, who is typing: the room is told of a person's first page and
// last, a joining page of everyone in the room and of the agents at work where it may read,
// and a page's typing reaches the room's other readers alone, never the log, the history or
// the agents.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string presence(std::string_view user, std::string_view text, std::string_view room = {}) {
  std::string frame = R"({"timestamp":"T","user":")" + std::string(user) + R"(","text":")" + std::string(text) + "\"";
  if (!room.empty()) frame += R"(,"room":")" + std::string(room) + "\"";
  return frame + R"(,"kind":"presence"})";
}

std::string typing(std::string_view user, std::string_view room = {}) {
  std::string frame = R"({"timestamp":"T","user":")" + std::string(user) + R"(","text":"")";
  if (!room.empty()) frame += R"(,"room":")" + std::string(room) + "\"";
  return frame + R"(,"kind":"typing"})";
}

FakeAnswer completion(std::string_view content) {
  json::object message{{"role", "assistant"}, {"content", content}};
  json::object choice{{"index", 0}, {"message", message}};
  json::object body{{"id", "x"}, {"choices", json::array{choice}}};
  return respond(200, json::serialize(body), {{"Content-Type", "application/json"}});
}

class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.environment = gatewayEnvironment(first.url(), "token-of-the-first-gateway-0123456789",
                                             second.url(), "token-of-the-second-gateway-0123456789");
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
  }

  // A page that sees presence frames, its history and its list already read.
  std::unique_ptr<WsClient> join(const std::string& name, std::vector<std::string>* firstFrames = nullptr) {
    auto page = WsClient::connect(server->port(), "/ws?user=" + name);
    EXPECT_TRUE(page);
    if (!page) return page;
    page->seePresence();
    auto got = frames(*page);
    if (firstFrames) *firstFrames = std::move(got);
    return page;
  }

  static std::vector<std::string> frames(WsClient& page, std::chrono::milliseconds quiet = 300ms) {
    std::vector<std::string> masked;
    for (auto& frame : page.readUntilQuiet(quiet)) masked.push_back(withoutTimestamp(frame));
    return masked;
  }

  FakeHttpServer first;   // Zarel and Ovet
  FakeHttpServer second;  // Ulvo
  std::unique_ptr<ServerProcess> server;
};

using Frames = std::vector<std::string>;

TEST_F(Presence, TheRoomIsToldOfAPersonsFirstPageAndLastAndAJoinerOfEveryoneAfterItsHistory) {
  Frames carolFirst;
  auto carol = join("carol", &carolFirst);
  EXPECT_EQ(carolFirst, Frames{presence("carol", "online")}) << "itself included";
  ASSERT_TRUE(carol->sendText(R"({"text":"hello","room":"dm:carol-dave"})"));
  frames(*carol);

  Frames aliceFirst;
  auto alice = join("Alice", &aliceFirst);
  EXPECT_EQ(frames(*carol), Frames{presence("Alice", "online")}) << "under the name the page gave";
  // Its own person's arrival follows its list, as every change not yet written when it joined.
  EXPECT_EQ(aliceFirst, (Frames{presence("carol", "online"), presence("Alice", "online")}))
      << "carol's direct room is no history of alice's";

  Frames againFirst;
  auto again = join("alice", &againFirst);
  EXPECT_TRUE(frames(*carol).empty()) << "a second page of a person in the room";
  EXPECT_EQ(againFirst, (Frames{presence("Alice", "online"), presence("carol", "online")}));

  ASSERT_TRUE(alice->close());
  EXPECT_TRUE(frames(*carol).empty()) << "alice still has a page";
  EXPECT_TRUE(frames(*again).empty());
  ASSERT_TRUE(again->close());
  EXPECT_EQ(frames(*carol), Frames{presence("Alice", "offline")});

  // A page that vanishes without a close counts as gone as well.
  auto bob = join("bob");
  EXPECT_EQ(frames(*carol), Frames{presence("bob", "online")});
  bob.reset();
  EXPECT_EQ(frames(*carol, 1s), Frames{presence("bob", "offline")});

  // What the log and its history hold are messages alone.
  EXPECT_EQ(readFile(server->dir() / "chat.log").find("online"), std::string::npos);
  EXPECT_EQ(httpRequest(server->port(), "GET", "/api/history").body.find("presence"), std::string::npos);
}

// Each agent's own frames, in their order: the turns of several agents interleave.
std::map<std::string, Frames> byAgent(const Frames& frames) {
  std::map<std::string, Frames> out;
  for (const auto& frame : frames) {
    for (const char* agent : {"Zarel", "Ovet", "Ulvo"}) {
      if (frame.find(std::string(R"("user":")") + agent + "\"") != std::string::npos) out[agent].push_back(frame);
    }
  }
  return out;
}

// At work from its call until just before its answer shows, so no page sees both at once.
TEST_F(Presence, AnAgentIsAtWorkFromItsCallToItsReplyInTheGroupToo) {
  // Zarel answers; the others, asked about Zarel's reply, stay silent.
  first.setHandler([](const RecordedRequest& request) {
    return completion(json::parse(request.body).at("model").as_string() == "openclaw:main" ? "hi alice" : "_skip");
  });
  second.setHandler([](const RecordedRequest&) { return completion("_skip"); });
  auto alice = join("alice");
  ASSERT_TRUE(alice->sendText(R"({"text":"Zarel, are you there?"})"));
  const auto got = byAgent(frames(*alice, 800ms));
  EXPECT_EQ(got.at("Zarel"), (Frames{presence("Zarel", "working"), presence("Zarel", "idle"),
                                     R"({"timestamp":"T","user":"Zarel","text":"hi alice","room":"group"})"}));
  EXPECT_EQ(got.at("Ovet"), (Frames{presence("Ovet", "working"), presence("Ovet", "idle")}));
  EXPECT_EQ(got.at("Ulvo"), (Frames{presence("Ulvo", "working"), presence("Ulvo", "idle")}));
  EXPECT_EQ(readFile(server->dir() / "chat.log").find("working"), std::string::npos);
}

TEST_F(Presence, AnAgentAtWorkInADirectRoomIsToldToItsPersonAloneAndAStopEndsIt) {
  FakeAnswer hang = respond(200, std::string(64, ' '), {{"Content-Type", "application/json"}});
  hang.stallAfter = 0;  // the head, then silence until the client leaves
  first.setHandler([&](const RecordedRequest&) { return hang; });
  auto alice = join("alice");
  auto bob = join("bob");
  frames(*alice);
  ASSERT_TRUE(alice->sendText(R"({"text":"psst","room":"dm:alice-zarel"})"));
  ASSERT_TRUE(first.waitForRequests(1));
  EXPECT_EQ(frames(*alice), (Frames{R"({"timestamp":"T","user":"alice","text":"psst","room":"dm:alice-zarel"})",
                                    R"({"timestamp":"T","user":"Zarel","text":"","room":"dm:alice-zarel","kind":"thinking"})",
                                    presence("Zarel", "working", "dm:alice-zarel")}));
  EXPECT_TRUE(frames(*bob).empty());

  // A joining page learns of the work where it may read, and only there.
  Frames aliceAgain;
  auto again = join("alice", &aliceAgain);
  EXPECT_EQ(aliceAgain, (Frames{R"({"timestamp":"T","user":"alice","text":"psst","room":"dm:alice-zarel"})",
                                presence("alice", "online"), presence("bob", "online"),
                                presence("Zarel", "working", "dm:alice-zarel")}));
  Frames bobAgain;
  auto bobToo = join("bob", &bobAgain);
  EXPECT_EQ(bobAgain, (Frames{presence("alice", "online"), presence("bob", "online")}));

  const HttpReply stopped = httpRequest(server->port(), "POST", "/api/stop", R"({"by":"alice","room":"dm:alice-zarel"})");
  EXPECT_EQ(stopped.body, "{\"status\":\"ok\",\"stopped\":1}\n");
  EXPECT_EQ(frames(*alice), (Frames{R"({"timestamp":"T","user":"Zarel","text":"","room":"dm:alice-zarel","kind":"thinking-done"})",
                                    presence("Zarel", "idle", "dm:alice-zarel"),
                                    R"({"timestamp":"T","user":"system","text":"alice stopped the agents.","room":"dm:alice-zarel"})"}));
  EXPECT_TRUE(frames(*bob).empty());
  EXPECT_TRUE(frames(*bobToo).empty());
  Frames late;
  auto after = join("alice", &late);
  EXPECT_EQ(std::count(late.begin(), late.end(), presence("Zarel", "working", "dm:alice-zarel")), 0);
}

struct TypingCase {
  const char* name;
  const char* sender;
  std::string frame;
  std::vector<std::string> toldTo;  // of the watching pages: alice's other page, bob's, carol's
  std::string told;                 // the frame they are sent
};
void PrintTo(const TypingCase& c, std::ostream* out) { *out << c.name; }

class Typing : public Presence, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(Typing, ReachesTheRoomsOtherReadersOnceAndNothingElse) {
  const TypingCase& c = GetParam();
  std::map<std::string, std::unique_ptr<WsClient>> watching;
  for (const char* name : {"alice", "bob", "carol"}) watching[name] = join(name);
  auto sender = join(c.sender);
  for (auto& [name, page] : watching) frames(*page);
  const std::string logBefore = readFile(server->dir() / "chat.log");

  // Twice: the second within the interval is dropped.
  ASSERT_TRUE(sender->sendText(c.frame));
  ASSERT_TRUE(sender->sendText(c.frame));
  ASSERT_TRUE(sender->sync());
  for (auto& [name, page] : watching) {
    const bool told = std::find(c.toldTo.begin(), c.toldTo.end(), name) != c.toldTo.end();
    EXPECT_EQ(frames(*page), told ? Frames{c.told} : Frames{}) << name;
  }
  EXPECT_TRUE(frames(*sender).empty());

  EXPECT_EQ(readFile(server->dir() / "chat.log"), logBefore);
  EXPECT_EQ(httpRequest(server->port(), "GET", "/api/history").body, "{\"messages\":[],\"next\":null}\n");
  EXPECT_EQ(first.requestCount() + second.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, Typing,
    ::testing::Values(
        TypingCase{"InTheGroup", "alice", R"({"kind":"typing"})", {"bob", "carol"}, typing("alice")},
        TypingCase{"InTheGroupByName", "Alice", R"({"kind":"typing","room":"group"})", {"bob", "carol"},
                   typing("Alice")},
        TypingCase{"WithATextThatIsNoMessage", "alice", R"({"kind":"typing","room":"","text":"Zarel, secret"})",
                   {"bob", "carol"}, typing("alice")},
        TypingCase{"InAnotherRoom", "bob", R"({"kind":"typing","room":"random"})", {"alice", "carol"},
                   typing("bob", "random")},
        TypingCase{"InADirectRoomToItsOtherPerson", "alice", R"({"kind":"typing","room":"dm:alice-bob"})", {"bob"},
                   typing("alice", "dm:alice-bob")},
        TypingCase{"InOnesOwnRoomWithAnAgent", "alice", R"({"kind":"typing","room":"dm:alice-zarel"})", {}, ""},
        TypingCase{"InAnotherPersonsDirectRoom", "bob", R"({"kind":"typing","room":"dm:alice-zarel"})", {}, ""},
        TypingCase{"InARoomThatBreaksTheRule", "alice", "{\"kind\":\"typing\",\"room\":\"a\\nb\"}", {}, ""},
        TypingCase{"WithARoomThatIsNoText", "alice", R"({"kind":"typing","room":5})", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each page has its own interval: another page of the same person is told on.
TEST_F(Presence, TypingIsThrottledPerPage) {
  auto alice = join("alice");
  auto again = join("alice");
  auto bob = join("bob");
  frames(*alice);
  ASSERT_TRUE(alice->sendText(R"({"kind":"typing"})"));
  ASSERT_TRUE(again->sendText(R"({"kind":"typing"})"));
  ASSERT_TRUE(alice->sendText(R"({"kind":"typing"})"));
  EXPECT_EQ(frames(*bob), (Frames{typing("alice"), typing("alice")}));
  // Another kind the server does not know is a message, as it always was.
  ASSERT_TRUE(alice->sendText(R"({"kind":"wave","text":"hi","room":"dm:alice-bob"})"));
  EXPECT_EQ(frames(*bob), Frames{R"({"timestamp":"T","user":"alice","text":"hi","room":"dm:alice-bob"})"});
}

}  // namespace
}  // namespace palaverly::testing
