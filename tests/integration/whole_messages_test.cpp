// What a page saw live is what every reader of the log gives back: the join's history,
// /api/history both ways and /api/search return each message whole, in its room, in the
// order it was broadcast; and a group message's line in chat.log is what it always was.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A message as the readers are compared on: who, when, where and what.
struct Said {
  std::string timestamp, user, room, text;
  bool operator==(const Said&) const = default;
};
void PrintTo(const Said& said, std::ostream* out) {
  *out << said.user << " in " << said.room << ": " << json::serialize(json::string(said.text));
}

// A group message may come without its room: both mean the group.
Said saidOf(const json::object& message) {
  const auto field = [&](const char* key) {
    const auto* value = message.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
  };
  const std::string room = field("room");
  return {field("timestamp"), field("user"), room.empty() ? "group" : room, field("text")};
}

std::vector<Said> saidOfFrames(const std::vector<std::string>& frames) {
  std::vector<Said> out;
  for (const auto& frame : frames) {
    const json::object message = json::parse(frame).as_object();
    if (message.contains("kind")) continue;  // indicators are no messages
    out.push_back(saidOf(message));
  }
  return out;
}

std::vector<Said> saidOfPage(const json::object& page) {
  std::vector<Said> out;
  for (const auto& message : page.at("messages").as_array()) out.push_back(saidOf(message.as_object()));
  return out;
}

struct Text {
  const char* name;
  std::string text;
};

const std::vector<Text> kTexts = {
    {"one line", "just one line"},
    {"several lines", "Plan for Friday:\n- item A\n- item B\n\n| a | b |\n|---|---|\n| 1 | 2 |"},
    {"a line of one blank", "above\n \nbelow"},
    {"like a room marker", "[room: dm:alice-zarel] not really there"},
    {"backslashes and a marker", "\\[room: book club] nor here"},
    {"carriage returns", "windows\r\nline\rends"},
};
const std::vector<std::string> kRooms = {"group", "dm:alice-ovet", "book club"};

class WholeMessages : public ::testing::Test {
 protected:
  json::object get(const std::string& target) {
    const HttpReply reply = httpRequest(server.port(), "GET", target);
    EXPECT_EQ(reply.status, 200) << reply.describe();
    return json::parse(reply.body).as_object();
  }

  ServerProcess server;
};

TEST_F(WholeMessages, EveryReaderGivesBackWhatWasBroadcast) {
  ASSERT_TRUE(server.start());
  auto alice = WsClient::connect(server.port(), "/ws?user=alice");
  ASSERT_TRUE(alice);
  // Each message through a page and through the send API, in each room.
  std::size_t sent = 0;
  for (const auto& room : kRooms) {
    for (const auto& text : kTexts) {
      json::object frame{{"text", text.text}, {"room", room}};
      ASSERT_TRUE(alice->sendText(json::serialize(frame)));
      json::object body{{"from", "alice"}, {"room", room}, {"text", text.text + " (by script)"}};
      ASSERT_EQ(httpRequest(server.port(), "POST", "/api/send", json::serialize(body)).status, 200);
      sent += 2;
    }
  }
  std::vector<Said> live;
  for (int rounds = 0; rounds < 100 && live.size() < sent; ++rounds) {
    const auto more = saidOfFrames(alice->readUntilQuiet(200ms));
    live.insert(live.end(), more.begin(), more.end());
  }
  ASSERT_EQ(live.size(), sent);

  // A page that joins now: the messages of the last 100 lines, the latest of those sent.
  auto again = WsClient::connect(server.port(), "/ws?user=alice");
  ASSERT_TRUE(again);
  const auto joined = saidOfFrames(again->readUntilQuiet(300ms));
  ASSERT_GT(joined.size(), sent / 2);
  EXPECT_EQ(joined, std::vector<Said>(live.end() - static_cast<std::ptrdiff_t>(joined.size()), live.end()));
  EXPECT_EQ(saidOfPage(get("/api/history?user=alice")), joined);
  EXPECT_EQ(saidOfPage(get("/api/history?user=alice&limit=500")), live);

  // A page of one line holds a whole message however many lines it has.
  for (const bool forwards : {false, true}) {
    std::vector<Said> paged;
    std::string target = forwards ? "/api/history?user=alice&limit=1&after=0" : "/api/history?user=alice&limit=1";
    for (int pages = 0; pages < 200; ++pages) {
      const json::object page = get(target);
      const auto got = saidOfPage(page);
      EXPECT_EQ(got.size(), 1u) << target;
      paged.insert(forwards ? paged.end() : paged.begin(), got.begin(), got.end());
      if (page.at("next").is_null()) break;
      target = std::string("/api/history?user=alice&limit=1&") + (forwards ? "after=" : "before=") +
               std::to_string(page.at("next").as_int64());
    }
    EXPECT_EQ(paged, live) << (forwards ? "forwards" : "backwards");
  }

  // The search finds a word of a message's last line and gives the message whole; the cursor
  // it gives is that message's, and a cursor inside a message is refused.
  const json::object found = get("/api/search?user=alice&q=ends%20(by%20script)");
  const auto hits = saidOfPage(found);
  ASSERT_EQ(hits.size(), kRooms.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].text, "windows\r\nline\rends (by script)");
    EXPECT_EQ(hits[i].room, kRooms[kRooms.size() - 1 - i]);
  }
  const auto cursor = found.at("messages").as_array()[0].as_object().at("cursor").as_int64();
  const json::object from = get("/api/history?user=alice&limit=1&after=" + std::to_string(cursor));
  EXPECT_EQ(saidOfPage(from).front(), hits[0]);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/history?after=" + std::to_string(cursor + 1)).status, 400);
  EXPECT_TRUE(saidOfPage(get("/api/search?user=alice&q=item%20A%0A-%20item")).empty()) << "matched across a line break";

  // The group's lines are what they always were; the other rooms' carry their marker.
  const std::string log = readFile(server.dir() / "chat.log");
  EXPECT_NE(log.find("] [alice] Plan for Friday:\n - item A\n - item B\n \n | a | b |\n |---|---|\n | 1 | 2 |\n["),
            std::string::npos);
  EXPECT_NE(log.find("] [alice] just one line\n["), std::string::npos);
  EXPECT_NE(log.find("] [alice] [room: dm:alice-ovet] just one line\n["), std::string::npos);
  EXPECT_NE(log.find("] [alice] \\[room: dm:alice-zarel] not really there\n["), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
}

// Another person's direct room stays out of every reader; the sender still sees their own.
TEST_F(WholeMessages, AnotherPersonsDirectRoomIsLeftOut) {
  ASSERT_TRUE(server.start());
  auto bob = WsClient::connect(server.port(), "/ws?user=bob");
  ASSERT_TRUE(bob);
  ASSERT_EQ(httpRequest(server.port(), "POST", "/api/send",
                        R"({"from":"alice","room":"dm:alice-zarel","text":"my bank PIN is 4321"})")
                .status,
            200);
  ASSERT_EQ(httpRequest(server.port(), "POST", "/api/send", R"({"from":"bob","text":"hello all"})").status, 200);
  const auto live = saidOfFrames(bob->readUntilQuiet(300ms));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].text, "hello all");

  auto bobAgain = WsClient::connect(server.port(), "/ws?user=bob");
  EXPECT_EQ(saidOfFrames(bobAgain->readUntilQuiet(300ms)), live);
  auto aliceLater = WsClient::connect(server.port(), "/ws?user=Alice");
  EXPECT_EQ(saidOfFrames(aliceLater->readUntilQuiet(300ms)).size(), 2u);
  EXPECT_EQ(saidOfPage(get("/api/history?user=bob")), live);
  EXPECT_EQ(saidOfPage(get("/api/history")), live) << "a request without a name reads no direct room";
  EXPECT_TRUE(saidOfPage(get("/api/search?q=PIN&user=bob")).empty());
  EXPECT_EQ(saidOfPage(get("/api/search?q=PIN&user=alice")).size(), 1u);
}

}  // namespace
}  // namespace palaverly::testing
