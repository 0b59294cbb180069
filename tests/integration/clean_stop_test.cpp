// The stop on SIGTERM and SIGINT with pages connected and messages on their way: every page is
// sent a close frame with 1001, the process ends with status 0 soon after, and the chat log
// holds only whole lines. The process ends by returning from main, every part stopped and every
// thread joined, so that a build under AddressSanitizer checks what is left at exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "support/fake_agent_tool.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 12;

struct StopCase {
  const char* name;
  int signalNumber;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class CleanStop : public ::testing::TestWithParam<StopCase> {};

// Lines "[YYYY-MM-DD HH:MM:SS] [user] text" each ending in a line feed; the first that is not
// one, or "" when all are.
std::string firstBrokenLine(const std::string& log) {
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    if (end == std::string::npos) return log.substr(start) + " (no line feed)";
    const std::string_view line = std::string_view(log).substr(start, end - start);
    if (line.size() < 25 || line[0] != '[' || line.substr(20, 3) != "] [" ||
        !isTimestampText(line.substr(1, 19)) || line.find("] ", 23) == std::string_view::npos) {
      return std::string(line);
    }
    start = end + 1;
  }
  return {};
}

TEST_P(CleanStop, UnderLoadEveryPageIsClosedWith1001AndTheProcessExitsZero) {
  ServerProcess server({.environment = {{"PALAVERLY_PING_SECONDS", "1"}}});
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(WsClient::connect(server.port(), "/ws?user=p" + std::to_string(i)));
    ASSERT_TRUE(pages.back());
  }

  // Every page reads until the server closes it; half of them send messages meanwhile.
  std::atomic<bool> stopped{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kPages; ++i) {
    readers.emplace_back([&, i] {
      WsClient& page = *pages[i];
      for (int n = 0; !stopped && !page.closed(); ++n) {
        if (i % 2 == 0) {
          const std::string text = "p" + std::to_string(i) + "-" + std::to_string(n) + (n % 20 == 0 ? std::string(5000, 'x') : "");
          if (!page.sendText(R"({"text":")" + text + R"(","room":"dm:p0-p1"})")) break;
        }
        page.read(5ms);
      }
      page.waitClosed(10s);
    });
  }
  std::this_thread::sleep_for(500ms);

  const auto signalled = Clock::now();
  server.signal(GetParam().signalNumber);
  const auto exit = server.waitForExit(10s);
  const auto tookToExit = Clock::now() - signalled;
  stopped = true;
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(exit, 0) << server.processLog();
  EXPECT_LT(tookToExit, 3s);
  for (int i = 0; i < kPages; ++i) {
    EXPECT_EQ(pages[i]->closeCode(), 1001) << "page " << i << ": " << pages[i]->error();
  }
  EXPECT_NE(server.processLog().find("palaverly stopping: signal " + std::to_string(GetParam().signalNumber) + "\n"),
            std::string::npos)
      << server.processLog();
  const std::string log = readFile(server.dir() / "chat.log");
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(firstBrokenLine(log), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page that reads nothing holds the stop for the drain's 2 seconds and no longer; meanwhile
// the listener is closed, so a new connection is refused rather than left waiting, and more
// signals change nothing.
TEST(CleanStopDrain, APageThatDoesNotReadHoldsTheStopForTheDrainOnlyAndNoOneNewGetsIn) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto stalled = StalledWsClient::connect(server.port(), "/ws?user=stalled");
  auto sender = WsClient::connect(server.port(), "/ws?user=sender");
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(sender);
  // More than the stalled page's socket takes, so that frames wait for it in the server.
  ASSERT_TRUE(sender->sendText(R"({"text":")" + std::string(8 << 20, 'x') + R"(","room":"dm:sender-stalled"})"));
  ASSERT_TRUE(sender->read(10s));
  // A probe on a connection opened before the stop is told the server is going.
  auto probe = HttpConnection::connect(server.port());
  ASSERT_TRUE(probe && probe->send(formatRequest(server.port(), "GET", "/healthz")));
  EXPECT_EQ(probe->readResponse().body, "ok\n");

  const auto signalled = Clock::now();
  server.signal(SIGTERM);
  ASSERT_TRUE(server.waitForLog("palaverly stopping: signal 15"));
  // Signals during the stop are ignored: neither ends the process nor starts a stop of its own.
  server.signal(SIGINT);
  server.signal(SIGTERM);
  EXPECT_TRUE(sender->waitClosed(3s));
  EXPECT_EQ(sender->closeCode(), 1001);
  ASSERT_TRUE(probe->send(formatRequest(server.port(), "GET", "/healthz")));
  HttpReply stopping = probe->readResponse();
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "server is stopping\n");
  bool refused = false;
  while (!refused && server.running() && Clock::now() < signalled + 1500ms) {
    refused = !acceptsConnections(server.port());
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(server.waitForExit(5s), 0);
  const auto tookToExit = Clock::now() - signalled;
  // The drain's 2 s, and time for a process under a sanitizer to end; without the deadline the
  // page would hold it for good.
  EXPECT_GE(tookToExit, 1900ms);
  EXPECT_LT(tookToExit, 4s);
  const std::string log = server.processLog();
  EXPECT_EQ(log.find("palaverly stopping: signal 2"), std::string::npos) << log;
}

// An answer of a chat-completions gateway: the reply's text in the first choice.
FakeAnswer completion(std::string_view content) {
  return respond(200, R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":")" +
                          std::string(content) + R"("}}]})",
                 {{"Content-Type", "application/json"}});
}

// A server that answers nothing for longer than any stop: its request is under way at the stop.
FakeAnswer never() {
  FakeAnswer answer;
  answer.stallAfter = 0;
  return answer;
}

std::string sanitizerLines(const std::string& log) {
  std::string found;
  for (std::string_view needle : {"LeakSanitizer", "ERROR: AddressSanitizer", "ThreadSanitizer"}) {
    if (log.find(needle) != std::string::npos) found += std::string(needle) + "; ";
  }
  return found;
}

// Every part that owns threads, sockets or tasks is at work when the signal comes: pages that
// write, an agent turn that has been answered and one whose gateway never answers, the owner's
// notification that is never answered, an upload, searches, the pad's write, a keep-alive
// connection between requests. The process must stop all of them, leak nothing and exit 0
// within the drain.
TEST(CleanStopEverywhere, WithEveryPartAtWorkTheProcessEndsCleanlyWithStatusZero) {
  FakeHttpServer here([](const RecordedRequest& request) {
    // The owner is mentioned once, by the reply to a person; the relays stay silent.
    return request.body.find("[group message from alice]") != std::string::npos ? completion("ask Orvik")
                                                                                 : completion("_skip");
  });
  FakeHttpServer there([](const RecordedRequest&) { return never(); });
  FakeHttpServer notifications([](const RecordedRequest&) { return never(); });
  ServerOptions options;
  options.environment = gatewayEnvironment(here.url(), "t1", there.url(), "t2");
  options.environment["PALAVERLY_NTFY_URL"] = notifications.url() + "/topic";
  options.environment["PALAVERLY_PING_SECONDS"] = "1";
  // What the test runs under may say otherwise: the leak check at exit is the point here.
  options.environment["ASAN_OPTIONS"] = "abort_on_error=1:detect_leaks=1";
  ServerProcess server(options);
  ASSERT_TRUE(server.start());

  auto alice = WsClient::connect(server.port(), "/ws?user=alice");
  auto bob = WsClient::connect(server.port(), "/ws?user=bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(alice->sendText(R"({"text":"hello agents"})"));
  ASSERT_TRUE(here.waitForRequests(2));       // Zarel and Ovet
  ASSERT_TRUE(there.waitForRequests(1));      // Ulvo, whose turn stays under way
  ASSERT_TRUE(notifications.waitForRequests(1));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(bob->sendText(R"({"text":"line )" + std::to_string(i) + R"("})"));

  const std::string image("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.gif\"\r\n"
                           "Content-Type: image/gif\r\n\r\n" + image + "\r\n--XyZ--\r\n";
  EXPECT_EQ(httpRequest(server.port(), "POST", "/api/upload", form,
                        {{"Content-Type", "multipart/form-data; boundary=XyZ"}})
                .status,
            200);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/api/search?q=line").status, 200);
  EXPECT_EQ(httpRequest(server.port(), "POST", "/api/pad", R"({"key":"last","value":"before the stop"})").status,
            200);
  // Between two requests at the signal, and one more search on its way.
  auto idle = HttpConnection::connect(server.port());
  ASSERT_TRUE(idle && idle->send(formatRequest(server.port(), "GET", "/healthz")));
  EXPECT_EQ(idle->readResponse().status, 200);
  auto searching = HttpConnection::connect(server.port());
  ASSERT_TRUE(searching && searching->send(formatRequest(server.port(), "GET", "/api/search?q=hello")));

  // The pages read from here on, to their close.
  std::vector<std::thread> readers;
  for (WsClient* page : {alice.get(), bob.get()}) readers.emplace_back([page] { page->waitClosed(10s); });
  const auto signalled = Clock::now();
  server.signal(SIGTERM);
  const auto exit = server.waitForExit(10s);
  const auto tookToExit = Clock::now() - signalled;
  for (auto& reader : readers) reader.join();
  const std::string log = server.processLog();
  EXPECT_EQ(exit, 0) << log;
  EXPECT_EQ(sanitizerLines(log), "") << log;
  // Each part ended by its own stop, none left behind for the io_context to destroy.
  EXPECT_EQ(log.find("did not end in time"), std::string::npos) << log;
  // Every page answers its close at once: the drain's bound is not reached.
  EXPECT_LT(tookToExit, 2s) << log;
  EXPECT_EQ(alice->closeCode(), 1001);
  EXPECT_EQ(bob->closeCode(), 1001);
  EXPECT_NE(readFile(server.dir() / "pad.json").find("before the stop"), std::string::npos);
  // The gateways and the notification server saw their connections closed.
  EXPECT_TRUE(there.waitUntilIdle(1s));
  EXPECT_TRUE(notifications.waitUntilIdle(1s));
}

// An agent's tool at work when the signal comes is sent SIGTERM, as a stop from a page sends it,
// and reaped: the process waits for no tool's grace and leaves nothing behind.
TEST(CleanStopEverywhere, AToolAtWorkEndsWithTheStop) {
  FakeAgentTool tool;
  ToolBehaviour hangs = ToolBehaviour::reply("too late");
  hangs.sleepSeconds = 30;
  tool.setDefault(hangs);
  ServerOptions options;
  options.environment = tool.serverEnvironment();
  options.environment["PALAVERLY_HOST1"] = "here";
  options.environment["ASAN_OPTIONS"] = "abort_on_error=1:detect_leaks=1";
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  auto page = WsClient::connect(server.port(), "/ws?user=alice");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->sendText(R"({"text":"take your time","to":"zarel"})"));
  ASSERT_TRUE(tool.waitForCalls(1));

  std::thread reader([&] { page->waitClosed(10s); });
  const auto signalled = Clock::now();
  server.signal(SIGTERM);
  const auto exit = server.waitForExit(10s);
  const auto tookToExit = Clock::now() - signalled;
  reader.join();
  const std::string log = server.processLog();
  EXPECT_EQ(exit, 0) << log;
  EXPECT_EQ(sanitizerLines(log), "") << log;
  EXPECT_EQ(log.find("did not end in time"), std::string::npos) << log;
  EXPECT_LT(tookToExit, 2s) << log;
  EXPECT_EQ(page->closeCode(), 1001);
  // The turn ended without a word: its reply never came and nothing was posted for it.
  EXPECT_EQ(readFile(server.dir() / "chat.log").find("too late"), std::string::npos);
}

}  // namespace
}  // namespace palaverly::testing
