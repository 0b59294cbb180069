// The limits on requests a client never finishes: a deadline for the head and for a body's
// silence, and one bound on the bytes unfinished requests hold across connections. A body
// refused for its size is answered even to a client that sends it all before it reads.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/prometheus_text.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<ServerProcess> startServer(Environment environment) {
  ServerOptions options;
  options.environment = std::move(environment);
  auto server = std::make_unique<ServerProcess>(options);
  EXPECT_TRUE(server->start());
  return server;
}

class RequestDeadline : public ::testing::Test {
 protected:
  void SetUp() override { server = startServer({{"PALAVERLY_HEADER_TIMEOUT", "1"}}); }
  std::uint16_t port() const { return server->port(); }
  std::unique_ptr<ServerProcess> server;
};

// Each stops where a client may stall: in the request line, in the fields, in a body of a
// declared length, in a chunk; and a keep-alive connection after its answer.
TEST_F(RequestDeadline, UnfinishedRequestsAndIdleConnectionsCloseAtTheDeadline) {
  const std::string unfinished[] = {
      "GET / HTT",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
      "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"",
      "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
  };
  const auto start = Clock::now();
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (const auto& bytes : unfinished) {
    connections.push_back(HttpConnection::connect(port()));
    ASSERT_TRUE(connections.back()->send(bytes));
  }
  auto idle = HttpConnection::connect(port());
  ASSERT_TRUE(idle->send(formatRequest(port(), "GET", "/")));
  EXPECT_EQ(idle->readResponse().status, 200);

  for (std::size_t i = 0; i < connections.size(); ++i) {
    EXPECT_TRUE(connections[i]->peerClosed(5s)) << unfinished[i];
    EXPECT_EQ(connections[i]->readAvailable(10ms), "") << "closed without an answer: " << unfinished[i];
  }
  EXPECT_TRUE(idle->peerClosed(5s));
  EXPECT_GE(Clock::now() - start, 900ms) << "closed before the deadline";
  EXPECT_EQ(server->processLog().find("http:"), std::string::npos) << server->processLog();
  // The idle keep-alive connection ended as such connections do, and is not counted.
  EXPECT_EQ(scrapeUntil(port(), "palaverly_request_deadline_closes_total", {}, 4), 4);
}

// The deadline is on silence within a body, not on the whole body: an upload over a slow link
// goes on as long as its bytes come.
TEST_F(RequestDeadline, ABodyWhoseBytesKeepComingOutlivesTheDeadline) {
  const std::string body = R"({"from":"slow","text":"dribbled"})";
  auto connection = HttpConnection::connect(port());
  ASSERT_TRUE(connection->send("POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n"));
  const auto start = Clock::now();
  for (char c : body) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(connection->send(std::string(1, c)));
  }
  ASSERT_GE(Clock::now() - start, 2s);
  HttpReply reply = connection->readResponse();
  EXPECT_EQ(reply.status, 200) << reply.describe();
  EXPECT_EQ(reply.body, R"({"status":"ok"})" "\n");
}

TEST_F(RequestDeadline, AWebSocketPageIdlePastTheDeadlineStays) {
  auto page = WsClient::connect(port(), "/ws?user=quiet");
  ASSERT_TRUE(page);
  page->readUntilQuiet(200ms);
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(page->sendText(R"({"text":"still here","room":"dm:quiet-nobody"})"));
  auto echo = page->read(5s);
  ASSERT_TRUE(echo) << page->error();
  EXPECT_NE(echo->find("still here"), std::string::npos);
}

// Without the bound, these heads would take about 180 MB.
TEST(RequestMemory, UnfinishedHeadsHoldNoMoreThanTheBoundAndPagesStillJoin) {
  constexpr std::size_t kBound = 8 << 20;
  auto server = startServer({{"PALAVERLY_REQUEST_MEMORY", std::to_string(kBound)}});
  ASSERT_EQ(httpRequest(server->port(), "POST", "/api/send", R"({"from":"bob","text":"before the flood"})").status,
            200);
  [[maybe_unused]] const std::size_t before = residentBytes(server->pid());  // measured in a plain build

  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(900 * 1024, 'a');
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < 200; ++i) {
    connections.push_back(HttpConnection::connect(server->port()));
    ASSERT_TRUE(connections.back());
    connections.back()->send(head);  // fails once the server has closed the connection
  }
  // Once the server has read what the sockets hold, no more heads stay open than fit the bound.
  const std::size_t fit = kBound / head.size() + 1;
  std::size_t open = connections.size();
  for (auto end = Clock::now() + 15s; open > fit && Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    open = 0;
    for (auto& connection : connections) open += connection->peerClosed(0ms) ? 0 : 1;
  }
  EXPECT_LE(open, fit);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory aside on purpose; the plain build measures. The slack is
  // for the connections themselves, the threads' allocator arenas and closes still under way;
  // unbounded, the heads alone would take 180 MB.
  const std::size_t after = residentBytes(server->pid());
  EXPECT_LE(after, before + kBound + (48 << 20)) << "grew from " << before << " to " << after;
#endif
  const double closed = static_cast<double>(connections.size() - open);
  EXPECT_GE(scrapeUntil(server->port(), "palaverly_unfinished_requests_closed_total", {}, closed).value_or(0), closed);

  auto page = WsClient::connect(server->port(), "/ws?user=late");
  ASSERT_TRUE(page);
  std::string history;
  for (const auto& frame : page->readUntilQuiet(500ms)) history += frame;
  EXPECT_NE(history.find("before the flood"), std::string::npos) << history;
}

// Out of descriptors, requests that are still being read give way: the accept loop closes some
// and takes the connections waiting behind them, so a page still gets in.
TEST(OutOfDescriptors, UnfinishedRequestsAreClosedToLetAPageJoin) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UndefinedBehaviorSanitizer needs spare descriptors";  // as in load_test.cpp
#endif
  ServerOptions options;
  options.openFileLimit = 64;
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  ASSERT_EQ(httpRequest(server.port(), "POST", "/api/send", R"({"from":"bob","text":"before the crowd"})").status,
            200);
  std::vector<std::unique_ptr<HttpConnection>> unfinished;
  for (int i = 0; i < 100; ++i) {
    unfinished.push_back(HttpConnection::connect(server.port()));
    ASSERT_TRUE(unfinished.back() && unfinished.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  ASSERT_TRUE(server.waitForLog("http: Accept error: "));

  auto page = WsClient::connect(server.port(), "/ws?user=late");
  ASSERT_TRUE(page);
  std::string history;
  for (const auto& frame : page->readUntilQuiet(500ms)) history += frame;
  EXPECT_NE(history.find("before the crowd"), std::string::npos) << history;
  std::size_t closed = 0;
  for (auto& connection : unfinished) closed += connection->peerClosed(0ms) ? 1 : 0;
  EXPECT_GE(closed, 40u);
}

struct RefusedUpload {
  const char* name;
  std::string head;
  std::string body;
};

// A client that sends its whole body before it reads (Python's http.client does) gets the
// refusal, not a reset.
class TooLargeUpload : public ::testing::TestWithParam<RefusedUpload> {};

TEST_P(TooLargeUpload, IsAnsweredAfterTheClientHasSentItAll) {
  auto server = startServer({});
  auto connection = HttpConnection::connect(server->port());
  ASSERT_TRUE(connection->send(GetParam().head + GetParam().body, 30s)) << connection->error();
  HttpReply reply = connection->readResponse(false, 10s);
  EXPECT_EQ(reply.status, 400) << reply.describe();
  EXPECT_EQ(reply.body, "file too large or bad form\n");
  connection->shutdownSending();
  EXPECT_TRUE(connection->peerClosed());
}

const std::string kUploadHead =
    "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n";
const std::string kElevenMegabytes(11 << 20, 'x');

std::string chunked(const std::string& bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) {
    std::string piece = bytes.substr(at, 1 << 20);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, TooLargeUpload,
    ::testing::Values(
        RefusedUpload{"declared", kUploadHead + "Content-Length: " + std::to_string(kElevenMegabytes.size()) + "\r\n\r\n",
                      kElevenMegabytes},
        RefusedUpload{"chunked", kUploadHead + "Transfer-Encoding: chunked\r\n\r\n", chunked(kElevenMegabytes)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palaverly::testing
