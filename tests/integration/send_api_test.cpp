// Scripts posting through "/api/send": the answers, and what the room sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets its own server and page, so the log starts empty and posts of other tests cannot
// add frames. A failed assertion in SetUp keeps the test body from running, which is why the tests
// use `server` and `page` unchecked.
class SendApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // No agent can answer here: a turn that starts shows up as its error reply.
    options.environment["PALAVERLY_OPENCLAW"] = "/nonexistent/agent-tool";
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
    // The sender of the scripts' messages: a direct room's frames reach its people's pages.
    page = WsClient::connect(server->port(), "/ws?user=bot");
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->sync()) << page->error();
  }

  HttpReply post(std::string_view body, std::string_view method = "POST") {
    return httpRequest(server->port(), method, "/api/send", body, {{"Content-Type", "application/json"}});
  }

  // A log that does not exist reads as "", just like an empty one, because a stream that failed to
  // open yields no characters.
  std::string chatLog() {
    std::ifstream in(server->dir() / "chat.log", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Declared before `page`: members are destroyed in reverse order, so the connection goes before
  // the server it talks to.
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WsClient> page;
};

TEST_F(SendApi, RefusesWhatItCannotTakeAndChangesNothing) {
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* text;
  };
  // Methods are matched by exact case, so "post" gets 405. "null" is valid JSON without fields and
  // is answered like "{}", while a `from` of the wrong type counts as bad JSON.
  const Case cases[] = {
      {"GET", "", 405, "POST only\n"},
      {"PUT", R"({"from":"bot","text":"hi"})", 405, "POST only\n"},
      {"post", R"({"from":"bot","text":"hi"})", 405, "POST only\n"},
      {"POST", "", 400, "bad json\n"},
      {"POST", "hello", 400, "bad json\n"},
      {"POST", "[1]", 400, "bad json\n"},
      {"POST", R"({"from":5,"text":"hi"})", 400, "bad json\n"},
      {"POST", "{}", 400, "from and text required\n"},
      {"POST", "null", 400, "from and text required\n"},
      {"POST", R"({"from":"bot","text":""})", 400, "from and text required\n"},
      {"POST", R"({"text":"hi"})", 400, "from and text required\n"},
  };
  for (const auto& c : cases) {
    HttpReply reply = post(c.body, c.method);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(reply.body, c.text) << c.method << " " << c.body;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // One wait after the loop covers all the cases, since a frame caused by any of them would turn
  // up here.
  EXPECT_TRUE(page->readUntilQuiet(300ms).empty());
  EXPECT_EQ(chatLog(), "");
}

TEST_F(SendApi, APostIsLoggedAndBroadcastAndReachesNoAgentWithoutTo) {
  // Text behind the closing brace does not spoil the post, and neither `image_url` nor `kind` is
  // in the expected frame.
  HttpReply reply = post(R"({"from":"bot","text":"hi Zarel","image_url":"/uploads/a.png","kind":"x"} trailing)");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, "{\"status\":\"ok\"}\n");
  // Reading until quiet, not just one frame, lets a wrongly started turn show as extra frames:
  // naming Zarel in the text must not start one.
  auto frames = page->readUntilQuiet(500ms);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(withoutTimestamp(frames[0]), R"({"timestamp":"T","user":"bot","text":"hi Zarel","room":"group"})");
  EXPECT_TRUE(chatLog().ends_with("] [bot] hi Zarel\n")) << chatLog();
}

TEST_F(SendApi, AnAddressedPostGoesToTheSendersRoomWithThatAgentAndStartsOneDirectTurn) {
  // Each case holds the body, the last keys of the echoed post and the room of the agent's two
  // frames. The direct room keeps the spelling of `to`, so "zarel" gives "dm:bot-zarel" although
  // the agent signs as "Zarel"; an explicit `room` takes precedence.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"from":"bot","to":"zarel","text":"hi"})", R"("to":"zarel","room":"dm:bot-zarel")", "dm:bot-zarel"},
      {R"({"from":"bot","to":"Zarel","text":"hi"})", R"("to":"Zarel","room":"dm:bot-Zarel")", "dm:bot-Zarel"},
      {R"({"from":"bot","to":"zarel","room":"group","text":"hi"})", R"("to":"zarel","room":"group")", "group"},
  };
  for (const auto& [body, keys, room] : cases) {
    EXPECT_EQ(post(body).status, 200);
    auto frames = page->readCount(3, 10s);
    ASSERT_EQ(frames.size(), 3u) << body;
    // The silence shows that one post starts one turn, and keeps late frames out of the next
    // case's count.
    EXPECT_TRUE(page->readUntilQuiet(200ms).empty()) << body;
    EXPECT_EQ(withoutTimestamp(frames[0]), std::string(R"({"timestamp":"T","user":"bot","text":"hi",)") + keys + "}");
    EXPECT_EQ(withoutTimestamp(frames[1]),
              std::string(R"({"timestamp":"T","user":"Zarel","text":"","room":")") + room + R"(","kind":"thinking"})");
    // The tool cannot run here, so the turn's reply is its error, in the message's room.
    EXPECT_TRUE(withoutTimestamp(frames[2]).starts_with(R"({"timestamp":"T","user":"Zarel","text":"[error: )"))
        << frames[2];
    EXPECT_TRUE(frames[2].ends_with(std::string(R"(","room":")") + room + "\"}")) << frames[2];
  }
}

TEST_F(SendApi, AnUnknownAgentIsAnsweredOkAndTheRoomIsTold) {
  EXPECT_EQ(post(R"({"from":"bot","to":"nobody","text":"hi"})").body, "{\"status\":\"ok\"}\n");
  auto frames = page->readUntilQuiet(500ms);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(withoutTimestamp(frames[1]), R"({"timestamp":"T","user":"system","text":"Unknown agent: nobody","room":"dm:bot-nobody"})");
  std::string log = chatLog();
  // The page got two frames but the log may hold one line, so logging the system notice as well
  // would fail here.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
}  // namespace palaverly::testing
