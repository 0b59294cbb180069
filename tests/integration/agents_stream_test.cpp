// Replies streamed from the gateway: the pages see them grow in "partial" frames, at most one
// per 100 ms a turn, and then the reply itself, posted exactly as a whole answer would be; the
// partial frames never reach the log, the history or the other agents.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

std::string delta(std::string_view content) {
  json::object chunk{{"choices", json::array{json::object{{"index", 0}, {"delta", {{"content", content}}}}}}};
  return "data: " + json::serialize(chunk) + "\n\n";
}

FakeAnswer completion(std::string_view content) {
  json::object body{{"choices", json::array{json::object{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return respond(200, json::serialize(body), {{"Content-Type", "application/json"}});
}

// The text in pieces of a few bytes, one every `interval`, then [DONE].
FakeAnswer streamed(std::string_view text, std::size_t pieceBytes, std::chrono::milliseconds interval,
                    bool chunked = true) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += pieceBytes) pieces.push_back(delta(text.substr(at, pieceBytes)));
  pieces.push_back("data: [DONE]\n\n");
  return eventStream(std::move(pieces), chunked, interval);
}

struct Frame {
  json::object value;
  std::string masked;
  Clock::time_point at;
  std::string kind() const { return value.contains("kind") ? std::string(value.at("kind").as_string()) : ""; }
  std::string text() const { return std::string(value.at("text").as_string()); }
};

class StreamedReplies : public ::testing::Test {
 protected:
  void start(Environment extra = {{"PALAVERLY_STREAM", "1"}}) {
    ServerOptions options;
    options.environment = gatewayEnvironment(gateway.url(), kToken, gateway.url(), kToken);
    for (auto& [name, value] : extra) options.environment[name] = value;
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
    page = WsClient::connect(server->port(), "/ws?user=alice");
    ASSERT_TRUE(page);
  }

  // Frames until the page has been quiet for `quiet`, with their arrival times.
  std::vector<Frame> frames(std::chrono::milliseconds quiet = 1s) {
    std::vector<Frame> got;
    while (auto frame = page->read(quiet)) {
      got.push_back({json::parse(*frame).as_object(), withoutTimestamp(*frame), Clock::now()});
    }
    return got;
  }

  std::string chatLog() {
    std::ifstream in(server->dir() / "chat.log", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  FakeHttpServer gateway;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WsClient> page;
};

std::vector<Frame> ofKind(const std::vector<Frame>& frames, std::string_view kind) {
  std::vector<Frame> found;
  for (const auto& frame : frames) {
    if (frame.kind() == kind) found.push_back(frame);
  }
  return found;
}

// The same text, whole and streamed: the same frames but for the partial ones, the same line in
// the log; the partial frames grow, at most one per 100 ms, and a page that joins later finds
// none of them in its history.
TEST_F(StreamedReplies, AStreamedReplyEndsAsTheWholeReplyWould) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F dich, **alice**: <b>a</b> \xF0\x9F\x98\x80 and a long enough tail";
  start();
  std::vector<std::string> finals;
  std::vector<std::string> lines;
  for (bool stream : {false, true, true}) {
    const bool chunked = finals.size() == 1;
    gateway.setHandler([&](const RecordedRequest&) { return stream ? streamed(text, 3, 25ms, chunked) : completion(text); });
    ASSERT_TRUE(page->sendText(R"({"text":"hi","to":"zarel","room":"dm:alice-zarel"})"));
    auto got = frames();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[1].kind(), "thinking");
    finals.push_back(got.back().masked);
    std::string log = chatLog();
    lines.push_back(log.substr(log.rfind('\n', log.size() - 2) + 1).substr(22));

    auto partials = ofKind(got, "partial");
    ASSERT_EQ(partials.size() + 3, got.size()) << "only partial frames between thinking and the reply";
    if (!stream) continue;
    // 27 pieces 25 ms apart: some 700 ms, so about seven frames, never two within 100 ms.
    EXPECT_GE(partials.size(), 3u);
    EXPECT_LE(partials.size(), 9u);
    std::string previous;
    for (std::size_t i = 0; i < partials.size(); ++i) {
      const Frame& partial = partials[i];
      EXPECT_EQ(std::string(partial.value.at("user").as_string()), "Zarel");
      EXPECT_EQ(std::string(partial.value.at("room").as_string()), "dm:alice-zarel");
      EXPECT_TRUE(text.starts_with(partial.text()) && partial.text().size() > previous.size()) << partial.masked;
      previous = partial.text();
      if (i > 0) {
        EXPECT_GE(partial.at - partials[i - 1].at, 80ms) << "partial frames closer than the throttle";
      }
    }
  }
  EXPECT_EQ(finals[1], finals[0]);
  EXPECT_EQ(finals[2], finals[0]);
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(lines[0], "[Zarel] [room: dm:alice-zarel] " + text + "\n");
  const std::string log = chatLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;

  auto later = WsClient::connect(server->port(), "/ws?user=alice");
  ASSERT_TRUE(later);
  auto history = later->readUntilQuiet(500ms);
  EXPECT_EQ(history.size(), 6u);
  for (const auto& frame : history) EXPECT_EQ(frame.find("partial"), std::string::npos) << frame;
  const HttpReply older = httpRequest(server->port(), "GET", "/api/history");
  EXPECT_EQ(older.body.find("partial"), std::string::npos);
}

// A reply that is, or may still become, "_skip" shows nothing while it streams; the turn ends
// silently as with a whole answer.
TEST_F(StreamedReplies, ASkippingAgentNeverShowsAPartialFrame) {
  start();
  const std::vector<std::vector<std::string>> answers = {
      {delta("_skip"), "data: [DONE]\n\n"},
      {delta(" _sk"), delta("ip"), "data: [DONE]\n\n"},
      {delta("\n"), delta("_"), delta("s"), delta("ki"), delta("p \n"), "data: [DONE]\n\n"},
      {delta(""), delta(" \n"), "data: [DONE]\n\n"},
  };
  for (const auto& pieces : answers) {
    gateway.setHandler([pieces](const RecordedRequest&) { return eventStream(pieces, true, 110ms); });
    ASSERT_TRUE(page->sendText(R"({"text":"hi","to":"ovet"})"));
    auto got = frames();
    std::string all;
    for (const auto& frame : got) all += frame.masked + "\n";
    ASSERT_EQ(got.size(), 3u) << all;
    EXPECT_EQ(got[1].kind(), "thinking");
    EXPECT_EQ(got[2].kind(), "thinking-done");
  }
  EXPECT_EQ(chatLog().find("Ovet"), std::string::npos);
}

// A stream that fails after it has started ends the turn in an error reply, which takes the
// place of what was shown; one with an error status or a plain JSON body is read as today.
TEST_F(StreamedReplies, AFailedStreamEndsInAnErrorReply) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string posted;
  };
  FakeAnswer cut = streamed("half of it and more", 4, 120ms);
  cut.pieces.pop_back();
  cut.cutShort = true;
  FakeAnswer errorEvent = streamed("half of it and more", 4, 120ms);
  errorEvent.pieces.back() = "data: {\"error\":{\"message\":\"model overloaded\"}}\n\n";
  const Case cases[] = {
      {"cut midway", cut, "[error: read body: unexpected EOF]"},
      {"an error event", errorEvent, "[error: stream: model overloaded]"},
      {"an error status", respond(500, "busy", {{"Content-Type", "text/event-stream"}}), "[error: http 500: busy]"},
      {"plain JSON", completion("whole"), "whole"},
  };
  start();
  for (const auto& c : cases) {
    gateway.setHandler([answer = c.answer](const RecordedRequest&) { return answer; });
    ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ulvo"})"));
    auto got = frames();
    ASSERT_GE(got.size(), 3u) << c.name;
    EXPECT_EQ(got.back().masked, R"({"timestamp":"T","user":"Ulvo","text":")" + c.posted + R"(","room":"group"})")
        << c.name;
    if (c.answer.pieces.size() > 3) {
      EXPECT_GE(ofKind(got, "partial").size(), 2u) << c.name;
    }
  }
}

// A stop reaches a call that is streaming: the turn ends at once, and the page that shows the
// reply being written (a group turn, with no thinking indicator) is told it is done.
TEST_F(StreamedReplies, AStopEndsAStreamingCall) {
  gateway.setHandler([](const RecordedRequest&) { return streamed("a reply that takes its time to come", 2, 100ms); });
  start();
  ASSERT_TRUE(page->sendText(R"({"text":"zarel, say something"})"));
  std::optional<std::string> partial;
  for (auto frame = page->read(5s); frame; frame = page->read(5s)) {
    if (frame->find(R"("kind":"partial")") != std::string::npos) {
      partial = frame;
      break;
    }
  }
  ASSERT_TRUE(partial);
  const auto stopped = Clock::now();
  const HttpReply reply = httpRequest(server->port(), "POST", "/api/stop", R"({"by":"alice"})");
  EXPECT_EQ(reply.body, R"({"status":"ok","stopped":1})" "\n");
  EXPECT_LT(Clock::now() - stopped, 1s);
  EXPECT_TRUE(gateway.waitUntilIdle(2s)) << "the streaming call was not abandoned";
  auto got = frames();
  std::vector<std::string> rest;
  for (const auto& frame : got) {
    if (frame.kind() != "partial") rest.push_back(frame.masked);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{R"({"timestamp":"T","user":"Zarel","text":"","room":"group","kind":"thinking-done"})",
                                            R"({"timestamp":"T","user":"system","text":"alice stopped the agents."})"}));
  EXPECT_EQ(chatLog().find("Zarel"), std::string::npos);
}

// A streaming call holds its call slot until its stream has ended: with one slot, two agents'
// streams follow one another.
TEST_F(StreamedReplies, AStreamIsOneCallToTheEnd) {
  gateway.setHandler([](const RecordedRequest&) { return streamed("one answer, slowly", 3, 80ms); });
  start({{"PALAVERLY_STREAM", "1"}, {"PALAVERLY_AGENT_CALLS", "1"}});
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"zarel"})"));
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ovet"})"));
  auto got = frames(1500ms);
  EXPECT_EQ(gateway.mostAtOnce(), 1u);
  std::vector<std::string> replies;
  for (const auto& frame : got) {
    if (frame.kind().empty() && frame.value.at("user").as_string() != "alice") replies.push_back(frame.masked);
  }
  // The two turns may take the slot in either order.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"timestamp":"T","user":"Ovet","text":"one answer, slowly","room":"group"})",
                                               R"({"timestamp":"T","user":"Zarel","text":"one answer, slowly","room":"group"})"}));
}

// Without the setting nothing streams: the request asks for a whole answer, and even a gateway
// that streams is only read whole.
TEST_F(StreamedReplies, WithoutTheSettingNothingStreams) {
  gateway.setHandler([](const RecordedRequest&) { return completion("whole"); });
  start({});
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"zarel"})"));
  auto got = frames();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].text(), "whole");
  ASSERT_EQ(gateway.requestCount(), 1u);
  EXPECT_EQ(gateway.requests()[0].body.find("stream"), std::string::npos);
}

}  // namespace
}  // namespace palaverly::testing
