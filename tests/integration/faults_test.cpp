// Peers that misbehave: HTTP that is not well formed, clients that never finish a request, a
// gateway that hangs, resets or answers with a huge body, and an agent tool that never exits or
// floods its output. Whatever they do, the server answers the others and stays up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The room still works: a page joins, sends, and gets its own message back.
::testing::AssertionResult roomWorks(std::uint16_t port) {
  auto page = WsClient::connect(port, "/ws?user=check");
  if (!page) return ::testing::AssertionFailure() << "no page could join";
  page->readUntilQuiet(200ms);  // the history
  if (!page->sendText(R"({"text":"still here","room":"dm:check-nobody"})")) {
    return ::testing::AssertionFailure() << "cannot send: " << page->error();
  }
  auto got = page->read(10s);
  if (!got || got->find("still here") == std::string::npos) {
    return ::testing::AssertionFailure() << "no echo: " << got.value_or("<nothing>");
  }
  return ::testing::AssertionSuccess();
}

struct MalformedCase {
  const char* name;
  std::string bytes;
  int status;
};

class MalformedHttp : public ::testing::TestWithParam<MalformedCase> {
 protected:
  static void SetUpTestSuite() {
    server = new ServerProcess;
    ASSERT_TRUE(server->start());
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static ServerProcess* server;
};
ServerProcess* MalformedHttp::server = nullptr;

// Requests the parser refuses are answered in plain text and the connection closes; the cases
// that routes_test.cpp already holds (garbage, no Host, bad escape, bad chunk size, huge header)
// are not repeated here.
TEST_P(MalformedHttp, IsRefusedAndTheConnectionCloses) {
  auto connection = HttpConnection::connect(server->port());
  ASSERT_TRUE(connection->send(GetParam().bytes));
  HttpReply reply = connection->readResponse();
  EXPECT_EQ(reply.status, GetParam().status) << reply.describe();
  EXPECT_TRUE(connection->peerClosed());
  EXPECT_EQ(httpRequest(server->port(), "GET", "/").status, 200);
}

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kChunked = "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedHttp,
    ::testing::Values(
        // Request lines.
        MalformedCase{"no_version", "GET /\r\n" + kHost + "\r\n", 400},
        MalformedCase{"unknown_version", "GET / HTTP/2.7\r\n" + kHost + "\r\n", 400},
        MalformedCase{"space_in_target", "GET /a b HTTP/1.1\r\n" + kHost + "\r\n", 400},
        MalformedCase{"control_byte_in_target", "GET /a\x01 HTTP/1.1\r\n" + kHost + "\r\n", 400},
        MalformedCase{"empty_method", " / HTTP/1.1\r\n" + kHost + "\r\n", 400},
        MalformedCase{"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
        // Header fields.
        MalformedCase{"space_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        MalformedCase{"nul_in_value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 38), 400},
        MalformedCase{"no_colon", "GET / HTTP/1.1\r\n" + kHost + "Just words\r\n\r\n", 400},
        MalformedCase{"two_hosts", "GET / HTTP/1.1\r\n" + kHost + kHost + "\r\n", 400},
        MalformedCase{"lengths_disagree",
                      "POST /api/send HTTP/1.1\r\n" + kHost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        MalformedCase{"length_and_chunked",
                      "POST /api/send HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                      400},
        MalformedCase{"negative_length", "POST /api/send HTTP/1.1\r\n" + kHost + "Content-Length: -1\r\n\r\n", 400},
        MalformedCase{"length_past_64_bits",
                      "POST /api/send HTTP/1.1\r\n" + kHost + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
        // Chunked bodies.
        MalformedCase{"chunk_size_past_64_bits", kChunked + "fffffffffffffffffffff\r\n", 400},
        MalformedCase{"chunk_without_its_line_end", kChunked + "3\r\nabc0\r\n\r\n", 400},
        MalformedCase{"chunk_size_with_sign", kChunked + "-3\r\nabc\r\n0\r\n\r\n", 400},
        MalformedCase{"control_byte_in_extension", kChunked + "3;a\x01\r\nabc\r\n0\r\n\r\n", 400},
        MalformedCase{"bad_trailer", kChunked + "0\r\nno colon here\r\n\r\n", 400}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that sends a head or a body and then never finishes it holds its own connection and
// nothing else until the request deadline (request_limits_test.cpp), and meanwhile everyone else
// is served.
TEST(SlowClients, RequestsThatNeverFinishHoldOnlyTheirOwnConnections) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const std::string unfinished[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",                                 // head without its end
      "GET / HTT",                                                             // request line cut short
      "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"",  // body short of its length
      "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",  // chunk cut short
  };
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int copy = 0; copy < 10; ++copy) {
    for (const auto& bytes : unfinished) {
      slow.push_back(HttpConnection::connect(server.port()));
      ASSERT_TRUE(slow.back() && slow.back()->send(bytes));
    }
  }
  // One more keeps dribbling its head, a byte at a time.
  auto dribbler = HttpConnection::connect(server.port());
  ASSERT_TRUE(dribbler->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: "));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(dribbler->send("a"));
    EXPECT_EQ(httpRequest(server.port(), "GET", "/").status, 200);
  }
  EXPECT_TRUE(roomWorks(server.port()));
  for (auto& connection : slow) EXPECT_EQ(connection->readAvailable(10ms), "");

  // Finishing the dribbled head gets it answered after all.
  ASSERT_TRUE(dribbler->send("\r\n\r\n"));
  EXPECT_EQ(dribbler->readResponse().status, 200);
  slow.clear();
  EXPECT_TRUE(roomWorks(server.port()));
}

// A client that stops in the middle of a chunked body and leaves changes nothing.
TEST(SlowClients, ABodyCutOffByTheClientLeavingPostsNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto watcher = WsClient::connect(server.port(), "/ws?user=watcher");
  ASSERT_TRUE(watcher);
  {
    auto connection = HttpConnection::connect(server.port());
    ASSERT_TRUE(connection->send(kChunked + "20\r\n{\"from\":\"x\",\"text\":\"half"));
  }
  {
    auto connection = HttpConnection::connect(server.port());
    ASSERT_TRUE(connection->send("POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n{\"text\":\"half"));
    connection->shutdownSending();
    EXPECT_TRUE(connection->peerClosed());
  }
  EXPECT_TRUE(watcher->readUntilQuiet(300ms).empty());
  EXPECT_EQ(readFile(server.dir() / "chat.log"), "");
  EXPECT_TRUE(roomWorks(server.port()));
}

// Ovet's gateway misbehaves; Ulvo's, on the other machine, keeps answering.
class BadGateway : public ::testing::Test {
 protected:
  void SetUp() override { start("5"); }

  void start(const std::string& timeoutSeconds) {
    ServerOptions options;
    options.environment = {{"PALAVERLY_HOST1", "here"},
                           {"PALAVERLY_HOST2", "there"},
                           {"PALAVERLY_GATEWAY1_URL", bad.url()},
                           {"PALAVERLY_GATEWAY2_URL", good.url()},
                           {"PALAVERLY_GATEWAY_TIMEOUT", timeoutSeconds}};
    good.setHandler([](const RecordedRequest&) {
      return respond(200, R"({"choices":[{"message":{"content":"ulvo here"}}]})");
    });
    page.reset();
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
    page = WsClient::connect(server->port(), "/ws?user=alice");
    ASSERT_TRUE(page);
  }

  // Ovet's reply to a direct message, once its indicators have passed.
  std::string ovetReplies(std::chrono::milliseconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      auto frame = page->read(deadline);
      if (!frame) break;
      if (frame->find(R"("user":"Ovet")") != std::string::npos && frame->find(R"("kind")") == std::string::npos) {
        return *frame;
      }
    }
    return "<no reply>";
  }

  FakeHttpServer bad;
  FakeHttpServer good;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WsClient> page;
};

// While Ovet's gateway keeps its answer back, the room goes on and Ulvo answers at once; at the
// time limit Ovet's turn ends in an error. A gateway that resets the connection, before or in
// the middle of its answer, is an error of the same kinds.
TEST_F(BadGateway, HangingOrResettingIsAnErrorReplyAndHoldsUpNobody) {
  FakeAnswer hangs = respond(200, R"({"choices":[{"message":{"content":"late"}}]})");
  hangs.stallAfter = 0;
  bad.setHandler([hangs](const RecordedRequest&) { return hangs; });
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ovet"})"));
  ASSERT_TRUE(bad.waitForRequests(1));
  ASSERT_TRUE(page->sendText(R"({"text":"y","to":"ulvo"})"));
  bool ulvoAnswered = false;
  for (int i = 0; i < 10 && !ulvoAnswered; ++i) {
    auto frame = page->read(2s);
    ASSERT_TRUE(frame) << "nothing from the room while a gateway hangs";
    ASSERT_EQ(frame->find(R"("user":"Ovet","text":"[error)"), std::string::npos) << "Ovet gave up before Ulvo answered";
    ulvoAnswered = frame->find("ulvo here") != std::string::npos;
  }
  EXPECT_TRUE(ulvoAnswered);
  EXPECT_NE(ovetReplies().find(R"("text":"[error: read body: )"), std::string::npos);

  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string error;
  };
  FakeAnswer resetAtOnce;
  resetAtOnce.closeWithoutAnswer = true;
  resetAtOnce.reset = true;
  FakeAnswer resetInTheBody = respond(200, R"({"choices":[{"message":{"content":"cut"}}]})");
  resetInTheBody.stallAfter = 10;
  resetInTheBody.reset = true;
  const Case cases[] = {
      {"reset before the head", resetAtOnce, R"("text":"[error: http: Post \")" + bad.url()},
      {"reset in the body", resetInTheBody, R"("text":"[error: read body: )"},
  };
  for (const auto& c : cases) {
    bad.setHandler([answer = c.answer](const RecordedRequest&) { return answer; });
    ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ovet"})"));
    EXPECT_NE(ovetReplies().find(c.error), std::string::npos) << c.name;
  }
  EXPECT_TRUE(roomWorks(server->port()));
}

// A body without end is cut off at 32 MiB: the turn fails rather than the server's memory.
TEST_F(BadGateway, ABodyPastTheLimitIsAnError) {
  start("120");  // 32 MiB through a sanitizer on a busy machine is no matter of seconds
  FakeAnswer endless;
  endless.raw = "HTTP/1.1 200 OK\r\n\r\n" + std::string(40 * 1024 * 1024, 'z');
  bad.setHandler([endless](const RecordedRequest&) { return endless; });
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ovet"})"));
  EXPECT_NE(ovetReplies(60s).find(R"("text":"[error: read body: response body exceeds 33554432 bytes]")"),
            std::string::npos);
  EXPECT_TRUE(roomWorks(server->port()));
}

// A huge answer is taken whole, as the reply or as the error's text, and logged as one line.
TEST_F(BadGateway, AHugeBodyIsTakenWholeAndLoggedAsOneLine) {
  start("120");
  const std::string content(3 * 1024 * 1024, 'h');
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string posted;
  };
  const Case cases[] = {
      {"reply", respond(200, R"({"choices":[{"message":{"content":")" + content + "\"}}]}"), content},
      {"error", respond(500, content), "[error: http 500: " + content + "]"},
  };
  for (const auto& c : cases) {
    bad.setHandler([answer = c.answer](const RecordedRequest&) { return answer; });
    ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ovet"})"));
    EXPECT_NE(ovetReplies().find(R"("text":")" + c.posted + "\""), std::string::npos) << c.name;
  }
  const std::string log = readFile(server->dir() / "chat.log");
  for (const auto& c : cases) {
    EXPECT_NE(log.find("] [Ovet] " + c.posted + "\n"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(roomWorks(server->port()));
}

// The agent tool, as a script of the test's own.
class BadTool : public ::testing::Test {
 protected:
  void start(std::string_view script) {
    const fs::path tool = tools.path() / "openclaw";
    {
      std::ofstream out(tool, std::ios::binary);
      out << "#!/bin/sh\n" << script << "\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    ServerOptions options;
    options.environment = {{"PALAVERLY_HOST1", "here"},
                           {"PALAVERLY_HOST2", "there"},
                           {"PALAVERLY_GATEWAY2_URL", ulvo.url()},
                           {"PALAVERLY_OPENCLAW", tool.string()}};
    ulvo.setHandler([](const RecordedRequest&) {
      return respond(200, R"({"choices":[{"message":{"content":"ulvo here"}}]})");
    });
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
    page = WsClient::connect(server->port(), "/ws?user=alice");
    ASSERT_TRUE(page);
  }

  // The next reply from `user` that is no indicator.
  std::string replyFrom(std::string_view user, std::chrono::milliseconds deadline = 60s) {
    const std::string from = R"("user":")" + std::string(user) + "\"";
    for (;;) {
      auto frame = page->read(deadline);
      if (!frame) return "<no reply>";
      if (frame->find(from) != std::string::npos && frame->find(R"("kind")") == std::string::npos) return *frame;
    }
  }

  TempDir tools;
  FakeHttpServer ulvo;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WsClient> page;
};

// No time limit is set on the tool: its turn waits, and everything else goes on.
TEST_F(BadTool, AToolThatNeverExitsHoldsUpOnlyItsOwnTurn) {
  start("exec sleep 3600");
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"zarel"})"));
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ovet"})"));
  ASSERT_TRUE(page->sendText(R"({"text":"y","to":"ulvo"})"));
  EXPECT_NE(replyFrom("Ulvo").find("ulvo here"), std::string::npos);
  EXPECT_TRUE(roomWorks(server->port()));
}

// Output far past any reply ends in a bounded one: standard output is read to its end and shown
// down to its first line, cut; standard error down to its first and last 32 KiB. Standard output
// without end is cut off at 32 MiB, the tool killed, and the turn fails.
TEST_F(BadTool, AFloodOfOutputEndsInABoundedReply) {
  start(R"(case "$1 $3" in
  "agent main") head -c 16777216 /dev/zero | tr '\0' x; exit 0 ;;
  "agent ovet") head -c 67108864 /dev/zero | tr '\0' e >&2; exit 1 ;;
esac)");
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"zarel"})"));
  EXPECT_NE(replyFrom("Zarel").find(R"("text":")" + std::string(200, 'x') + "...\""), std::string::npos);

  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"ovet"})"));
  const std::string error = replyFrom("Ovet");
  EXPECT_NE(error.find(R"("text":"[error: exit status 1: eeee)"), std::string::npos) << error.substr(0, 200);
  EXPECT_LT(error.size(), 70u * 1024);
  EXPECT_TRUE(roomWorks(server->port()));
}

TEST_F(BadTool, OutputWithoutEndIsCutOffAndTheTurnFails) {
  start("exec yes");
  ASSERT_TRUE(page->sendText(R"({"text":"x","to":"zarel"})"));
  // The room is told what failed, not where the tool lives.
  EXPECT_NE(replyFrom("Zarel").find(R"("text":"[error: reading standard output of the agent tool: more than 33554432 bytes]")"),
            std::string::npos);
  EXPECT_TRUE(roomWorks(server->port()));
}

// A message larger than the bound on what one page may have queued, from a page or from an
// agent, must not cost every page its connection: either it is refused before it is logged, or
// it is delivered.
TEST_F(BadGateway, AMessagePastAPagesQueueBoundCostsNoPageItsConnection) {
  const std::string big(5 * 1024 * 1024, 'q');
  auto other = WsClient::connect(server->port(), "/ws?user=bob");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string frame;
  };
  bad.setHandler([&big](const RecordedRequest& request) {
    return request.body.find("from the agent") == std::string::npos
               ? respond(200, R"({"choices":[{"message":{"content":"_skip"}}]})")
               : respond(200, R"({"choices":[{"message":{"content":")" + big + "\"}}]}");
  });
  const Case cases[] = {
      {"from a page", R"({"text":")" + big + R"(","room":"dm:alice-bob"})"},
      {"from the agent", R"({"text":"from the agent","to":"ovet"})"},
  };
  std::size_t loggedBefore = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(page->sendText(c.frame)) << c.name;
    // An agent's reply this long takes a while to make and decode under the sanitizers.
    bool delivered = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !delivered && std::chrono::steady_clock::now() < until;) {
      auto frame = other->read(1s);
      delivered = frame && frame->find(big) != std::string::npos;
      if (!frame && other->closed()) break;
    }
    ASSERT_FALSE(other->closed()) << c.name << ": the other page was dropped";
    const std::string log = readFile(server->dir() / "chat.log");
    std::size_t loggedNow = 0;
    for (auto at = log.find(big); at != std::string::npos; at = log.find(big, at + big.size())) ++loggedNow;
    const bool logged = loggedNow > loggedBefore;
    loggedBefore = loggedNow;
    EXPECT_EQ(logged, delivered) << c.name << ": logged but shown to nobody, or shown but not logged";
    // Both pages read what came, as open pages do, up to a marker.
    ASSERT_TRUE(page->sendText(R"({"text":"sync","room":"dm:alice-bob"})"));
    for (auto* reader : {page.get(), other.get()}) {
      while (auto frame = reader->read(30s)) {
        if (frame->find(R"("text":"sync")") != std::string::npos) break;
      }
    }
  }
  ASSERT_TRUE(page->sendText(R"({"text":"after","room":"dm:alice-bob"})"));
  auto after = other->read(10s);
  EXPECT_TRUE(after && after->find("after") != std::string::npos);
}

}  // namespace
}  // namespace palaverly::testing
