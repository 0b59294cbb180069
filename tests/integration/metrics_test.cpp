// GET /metrics: the scrape parses whole as the Prometheus text format, and its counters follow
// what the room does. Also the strict reader the tests use, which must refuse what a real
// scraper would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "support/fake_agent_tool.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/prometheus_text.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One row of the table below: name becomes the suffix of the generated test's name, so it has to
// be unique and made of letters and digits. The error is compared as a whole message, line number
// included, so a reworded message in the reader has to be changed here too.
struct ReaderCase {
  const char* name;
  const char* text;
  const char* error;  // nullptr when the text is well formed
};

class PrometheusReader : public ::testing::TestWithParam<ReaderCase> {};

// The ASSERT ends the test when a bad text is accepted, so error() is asked only of a parse that
// failed.
TEST_P(PrometheusReader, RefusesWhatIsNotTheFormat) {
  auto parsed = parsePrometheusText(GetParam().text);
  if (GetParam().error) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, GetParam().error);
  } else {
    EXPECT_TRUE(parsed) << parsed.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrometheusReader,
    ::testing::Values(
        ReaderCase{"Counter", "# HELP a_total A.\n# TYPE a_total counter\na_total 3\n", nullptr},
        ReaderCase{"Labels", "# TYPE a gauge\na{x=\"1\",y=\"q\\\"\\\\\\n\"} 1.5e3\na{x=\"2\",} -Inf 17\n", nullptr},
        ReaderCase{"Histogram", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n", nullptr},
        ReaderCase{"NoType", "a 1\n", "line 1: sample of a without a TYPE"},
        ReaderCase{"NoFinalFeed", "# TYPE a gauge\na 1", "no line feed after the last line"},
        ReaderCase{"BadValue", "# TYPE a gauge\na one\n", "line 2: bad value 'one'"},
        ReaderCase{"PlusValue", "# TYPE a gauge\na +1\n", "line 2: bad value '+1'"},
        ReaderCase{"BadEscape", "# TYPE a gauge\na{x=\"\\t\"} 1\n", "line 2: bad escape in label value"},
        ReaderCase{"Unclosed", "# TYPE a gauge\na{x=\"1} 1\n", "line 2: label value not closed"},
        ReaderCase{"NoComma", "# TYPE a gauge\na{x=\"1\" y=\"2\"} 1\n", "line 2: labels not separated by ','"},
        ReaderCase{"BadLabel", "# TYPE a gauge\na{1x=\"1\"} 1\n", "line 2: bad label name '1x'"},
        ReaderCase{"Twice", "# TYPE a gauge\na 1\na 2\n", "line 3: sample a given twice"},
        ReaderCase{"Interrupted", "# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na{x=\"1\"} 1\n",
                   "line 5: samples of a interrupted"},
        ReaderCase{"TypeLate", "# TYPE a gauge\na 1\n# TYPE a counter\n", "line 3: TYPE after the samples of a"},
        ReaderCase{"UnknownType", "# TYPE a meter\n", "line 1: unknown TYPE 'meter'"},
        ReaderCase{"BadTimestamp", "# TYPE a gauge\na 1 soon\n", "line 2: bad timestamp"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture does not start the server: each test does it itself, so that one can prepare the
// server's directory first, as the /dev/full test does.
class Metrics : public ::testing::Test {
 protected:
  // The scrape, parsed; a malformed one fails the test.
  PromExposition scrape() {
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failed parse
    // the caller gets an empty exposition, and its own lookups then fail rather than read a
    // missing result.
    auto parsed = scrapeMetrics(server.port());
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? *parsed : PromExposition{};
  }

  // A missing sample fails the test by name and reads as -1, a value no counter can have, so a
  // caller's comparison with a real count does not pass by accident.
  double value(const PromExposition& scraped, std::string_view name, const PromLabels& labels = {}) {
    auto found = scraped.value(name, labels);
    EXPECT_TRUE(found) << name;
    return found.value_or(-1);
  }

  ServerProcess server;
};

TEST_F(Metrics, CountersFollowTheMessagesAndThePages) {
  ASSERT_TRUE(server.start());
  PromExposition before = scrape();
  for (const char* name : {"palaverly_messages_logged_total", "palaverly_chat_log_write_failures_total",
                           "palaverly_frames_sent_total", "palaverly_sent_bytes_total",
                           "palaverly_pages_dropped_full_queue_total", "palaverly_pages_dropped_memory_total",
                           "palaverly_pings_unanswered_total"}) {
    // A family has its TYPE and HELP from the first scrape on, before anything has been counted.
    EXPECT_EQ(before.type[name], "counter") << name;
    EXPECT_FALSE(before.help[name].empty()) << name;
  }
  EXPECT_EQ(before.type["palaverly_pages_connected"], "gauge");
  EXPECT_EQ(value(before, "palaverly_pages_connected"), 0);
  EXPECT_EQ(before.type["palaverly_pages_unsent_bytes"], "gauge");

  auto first = WsClient::connect(server.port(), "/ws?user=user1");
  auto second = WsClient::connect(server.port(), "/ws?user=user2");
  ASSERT_TRUE(first && first->sync() && second && second->sync());
  // Counted from when the room has been told of both.
  first->readUntilQuiet(200ms);
  second->readUntilQuiet(200ms);
  // The baseline for the frame counter alone: what the pages were sent while joining is already in
  // it and so stays out of the difference. Logged messages and bytes are measured from the scrape
  // taken before the pages came.
  const PromExposition joined = scrape();
  constexpr int kMessages = 3;
  for (int i = 0; i < kMessages; ++i) {
    // A room of the two alone, which starts no agent turn: its frames are the messages alone.
    ASSERT_TRUE(first->sendText(R"({"text":"hi","room":"dm:user1-user2"})"));
    // The sender gets its own message back too. Reading it on both pages before the next send
    // means that all 2 * 3 = 6 frames have arrived when the next scrape is made.
    ASSERT_TRUE(first->read(10s));
    ASSERT_TRUE(second->read(10s));
  }

  PromExposition after = scrape();
  EXPECT_EQ(value(after, "palaverly_pages_connected"), 2);
  EXPECT_EQ(value(after, "palaverly_messages_logged_total") - value(before, "palaverly_messages_logged_total"),
            kMessages);
  // Each message reached both pages, whatever the batches it went in.
  EXPECT_EQ(value(after, "palaverly_frames_sent_total") - value(joined, "palaverly_frames_sent_total"),
            2 * kMessages);
  // Only growth is checked, since the exact number of bytes depends on how the frames are written
  // and batched.
  EXPECT_GT(value(after, "palaverly_sent_bytes_total"), value(before, "palaverly_sent_bytes_total"));
  EXPECT_EQ(value(after, "palaverly_chat_log_write_failures_total"), 0);

  // The page leaves the room once its connection's end is seen, a moment after the close.
  ASSERT_TRUE(second->close());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // This asks the exposition directly rather than through the fixture's value(), so a round that
  // finds another number just polls again. Running out of time fails nothing here; the check after
  // the loop does that.
  while (scrape().value("palaverly_pages_connected") != 1.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(value(scrape(), "palaverly_pages_connected"), 1);
}

TEST_F(Metrics, AnAppendThatFailsIsCountedAndNotLogged) {
  // Opening /dev/full succeeds but each write to it fails with ENOSPC, so the server starts
  // normally and only the append goes wrong. The link has to be there before the start, to be what
  // the server opens as its log.
  fs::create_symlink("/dev/full", server.dir() / "chat.log");
  ASSERT_TRUE(server.start());
  auto page = WsClient::connect(server.port(), "/ws?user=user1");
  ASSERT_TRUE(page && page->sync());
  ASSERT_TRUE(page->sendText(R"({"text":"hi"})"));
  // Waits for a frame from the server after the send, so the scrape does not run ahead of the
  // message.
  ASSERT_TRUE(page->read(10s));
  PromExposition scraped = scrape();
  EXPECT_EQ(value(scraped, "palaverly_chat_log_write_failures_total"), 1);
  EXPECT_EQ(value(scraped, "palaverly_messages_logged_total"), 0);
}

TEST_F(Metrics, AnswersGetAndHeadOnly) {
  ASSERT_TRUE(server.start());
  EXPECT_EQ(httpRequest(server.port(), "POST", "/metrics").status, 405);
}

// Each answer under the route that took it; what no route took (a redirect, a head that
// cannot be read) under "none".
TEST_F(Metrics, RequestsAreCountedByRouteAndStatus) {
  ASSERT_TRUE(server.start());
  struct Asked {
    const char* method;
    const char* target;
    const char* route;
    const char* status;
  };
  // The third column is the route label expected, not the path asked for: /any/page is answered by
  // "/", a file below /uploads/ by that prefix, while /uploads without its slash is redirected and
  // belongs to no route. The repeated first row makes one count go above 1.
  const Asked asked[] = {
      {"GET", "/api/agents", "/api/agents", "200"},  {"GET", "/api/agents", "/api/agents", "200"},
      {"GET", "/api/stop", "/api/stop", "405"},      {"POST", "/api/send", "/api/send", "400"},
      {"GET", "/uploads", "none", "301"},            {"GET", "/any/page", "/", "200"},
      {"GET", "/uploads/none.png", "/uploads/", "404"},
  };
  // Only a status of 0 stops the test here; the exact codes are checked below, through the labels
  // they were counted under.
  for (const Asked& a : asked) ASSERT_NE(httpRequest(server.port(), a.method, a.target).status, 0) << a.target;
  // Sent over a bare connection because httpRequest would form a proper request.
  auto bad = HttpConnection::connect(server.port());
  ASSERT_TRUE(bad && bad->send("NOT HTTP\r\n\r\n"));
  EXPECT_EQ(bad->readResponse().status, 400);
  auto page = WsClient::connect(server.port(), "/ws?user=user1");
  ASSERT_TRUE(page && page->sync());

  PromExposition scraped = scrape();
  EXPECT_EQ(scraped.type["palaverly_http_requests_total"], "counter");
  // Rows with the same labels add up: /api/agents with 200 comes to 2, while the two kinds of
  // "none" stay apart by their status, 301 and 400. Only these label sets are looked up, so other
  // series, such as one for the scrape itself, do not disturb the test.
  std::map<PromLabels, double> expected;
  for (const Asked& a : asked) expected[{{"route", a.route}, {"status", a.status}}] += 1;
  expected[{{"route", "none"}, {"status", "400"}}] += 1;
  expected[{{"route", "/ws"}, {"status", "101"}}] += 1;
  for (const auto& [labels, count] : expected) {
    EXPECT_EQ(scraped.value("palaverly_http_requests_total", labels), count)
        << labels.at("route") << " " << labels.at("status");
  }
}

TEST_F(Metrics, UploadsStoredAndRefused) {
  ASSERT_TRUE(server.start());
  const std::string type = "multipart/form-data; boundary=b0";
  const std::string form =
      "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n\x89PNG\r\n\x1a\n\r\n--b0--\r\n";
  EXPECT_EQ(httpRequest(server.port(), "POST", "/api/upload", form, {{"Content-Type", type}}).status, 200);
  // A closing boundary with no part before it: the form holds no file and is the first of the two
  // refusals counted below.
  EXPECT_EQ(httpRequest(server.port(), "POST", "/api/upload", "--b0--", {{"Content-Type", type}}).status, 400);
  // Refused for its declared size before the form is read.
  auto large = HttpConnection::connect(server.port());
  // Only the head is sent. A server that waited for the 20000000 bytes would never answer, so
  // getting the 400 shows that the declared length was enough.
  ASSERT_TRUE(large && large->send("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20000000\r\n\r\n"));
  EXPECT_EQ(large->readResponse().status, 400);

  PromExposition scraped = scrape();
  EXPECT_EQ(value(scraped, "palaverly_uploads_stored_total"), 1);
  EXPECT_EQ(value(scraped, "palaverly_uploads_refused_total"), 2);
}

// The content is put into the JSON as it is, so it must hold nothing that needs escaping.
FakeAnswer completion(std::string_view content) {
  std::string body = R"({"choices":[{"message":{"role":"assistant","content":")";
  body += content;
  body += R"("}}]})";
  return respond(200, body, {{"Content-Type", "application/json"}});
}

// Turns through a gateway: one answered (and naming the owner), one failed, one answered whose
// notification the notification server refuses.
TEST(AgentMetrics, TurnsGatewayCallsAndNotifications) {
  // The answer is chosen by searching the whole request body, not just the newest message, so the
  // word "fail" must not get into a request that is meant to succeed.
  FakeHttpServer gateway([](const RecordedRequest& request) {
    if (request.body.find("fail") != std::string::npos) return respond(500, "down");
    return completion("ask Orvik");
  });
  FakeHttpServer unused;
  std::atomic<int> notifications{0};
  // The first notification to arrive gets 200 and later ones 500, whichever turn they belong to;
  // the test therefore counts one sent and one failed without saying which. The counter is atomic
  // as the two may be answered at the same time.
  FakeHttpServer ntfy([&](const RecordedRequest&) { return respond(notifications++ == 0 ? 200 : 500, "{}"); });
  ServerOptions options;
  options.environment = gatewayEnvironment(gateway.url(), "t1", unused.url(), "t2");
  options.environment["PALAVERLY_NTFY_URL"] = ntfy.url() + "/t";
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  auto page = WsClient::connect(server.port(), "/ws?user=alice");
  ASSERT_TRUE(page && page->sync());
  for (const char* text : {R"({"text":"one","to":"Ovet"})", R"({"text":"fail","to":"Ovet"})",
                           R"({"text":"two","to":"Zarel"})"}) {
    // Counted before the send: the call may reach the gateway before the send returns.
    const auto calls = gateway.requestCount();
    ASSERT_TRUE(page->sendText(text));
    ASSERT_TRUE(gateway.waitForRequests(calls + 1));
  }
  // This shows only that both requests arrived, not that the server has handled the answers, hence
  // the polling of the counters that follow.
  ASSERT_TRUE(ntfy.waitForRequests(2));

  const std::uint16_t port = server.port();
  // The failed turn is among the ended ones, so the total is 3. Once it is reached no turn is left
  // running, and the in-flight and queued gauges can be checked for 0 without polling.
  EXPECT_EQ(scrapeUntil(port, "palaverly_agent_turns_ended_total", {}, 3), 3);
  EXPECT_EQ(scrapeUntil(port, "palaverly_notifications_failed_total", {}, 1), 1);
  // The two notifications go out at once; each is counted when its answer is in.
  EXPECT_EQ(scrapeUntil(port, "palaverly_notifications_sent_total", {}, 1), 1);
  auto scraped = scrapeMetrics(port);
  ASSERT_TRUE(scraped) << scraped.error().message;
  EXPECT_EQ(scraped->value("palaverly_agent_turns_started_total"), 3);
  EXPECT_EQ(scraped->value("palaverly_agent_turns_failed_total"), 1);
  EXPECT_EQ(scraped->value("palaverly_agent_turns_in_flight"), 0);
  EXPECT_EQ(scraped->value("palaverly_agent_turns_queued"), 0);
  EXPECT_EQ(scraped->type["palaverly_gateway_call_seconds"], "histogram");
  EXPECT_EQ(scraped->value("palaverly_gateway_call_seconds_count", {{"gateway", "here"}}), 3);
  // Histogram buckets are cumulative, so the +Inf one equals the count: 3, with the call answered
  // by 500 timed like the others.
  EXPECT_EQ(scraped->value("palaverly_gateway_call_seconds_bucket", {{"gateway", "here"}, {"le", "+Inf"}}), 3);
  EXPECT_GT(scraped->value("palaverly_gateway_call_seconds_sum", {{"gateway", "here"}}).value_or(0), 0);
  // The second gateway was never called, and it has no series at all rather than one at 0.
  EXPECT_FALSE(scraped->value("palaverly_gateway_call_seconds_count", {{"gateway", "there"}}));
}

// The tool's runs by how they ended.
TEST(AgentMetrics, ToolRunsByExitStatus) {
  FakeAgentTool tool;
  tool.setDefault(ToolBehaviour::reply("hi"));
  ToolBehaviour failing;
  failing.exitCode = 3;
  tool.setFor("ovet", failing);
  ServerOptions options;
  options.environment = tool.serverEnvironment();
  options.environment["PALAVERLY_HOST1"] = "here";
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  auto page = WsClient::connect(server.port(), "/ws?user=alice");
  ASSERT_TRUE(page && page->sync());
  ASSERT_TRUE(page->sendText(R"({"text":"one","to":"Ovet"})"));
  ASSERT_TRUE(page->sendText(R"({"text":"two","to":"Zarel"})"));
  ASSERT_TRUE(tool.waitForCalls(2));

  EXPECT_EQ(scrapeUntil(server.port(), "palaverly_agent_turns_ended_total", {}, 2), 2);
  auto scraped = scrapeMetrics(server.port());
  ASSERT_TRUE(scraped) << scraped.error().message;
  // The exit label is the tool's own exit code as text: one run ended with 0 and one with 3, and
  // only the latter makes its turn a failed one.
  EXPECT_EQ(scraped->value("palaverly_tool_runs_total", {{"exit", "0"}}), 1);
  EXPECT_EQ(scraped->value("palaverly_tool_runs_total", {{"exit", "3"}}), 1);
  EXPECT_EQ(scraped->value("palaverly_agent_turns_failed_total"), 1);
}

}  // namespace
}  // namespace palaverly::testing
