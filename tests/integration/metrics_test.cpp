// GET /metrics: the scrape parses whole as the Prometheus text format, and its counters follow
// what the room does. Also the strict reader the tests use, which must refuse what a real
// scraper would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/http_client.hpp"
#include "support/prometheus_text.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ReaderCase {
  const char* name;
  const char* text;
  const char* error;  // nullptr when the text is well formed
};

class PrometheusReader : public ::testing::TestWithParam<ReaderCase> {};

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

class Metrics : public ::testing::Test {
 protected:
  // The scrape, parsed; a malformed one fails the test.
  PromExposition scrape() {
    HttpReply reply = httpRequest(server.port(), "GET", "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.describe();
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto parsed = parsePrometheusText(reply.body);
    EXPECT_TRUE(parsed) << parsed.error().message << "\n" << reply.body;
    return parsed ? *parsed : PromExposition{};
  }

  double value(const PromExposition& scraped, std::string_view name) {
    auto found = scraped.value(name);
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
                           "palaverly_pages_dropped_full_queue_total", "palaverly_pings_unanswered_total"}) {
    EXPECT_EQ(before.type[name], "counter") << name;
    EXPECT_FALSE(before.help[name].empty()) << name;
  }
  EXPECT_EQ(before.type["palaverly_pages_connected"], "gauge");
  EXPECT_EQ(value(before, "palaverly_pages_connected"), 0);

  auto first = WsClient::connect(server.port(), "/ws?user=user1");
  auto second = WsClient::connect(server.port(), "/ws?user=user2");
  ASSERT_TRUE(first && first->sync() && second && second->sync());
  constexpr int kMessages = 3;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(first->sendText(R"({"text":"hi"})"));
    ASSERT_TRUE(first->read(10s));
    ASSERT_TRUE(second->read(10s));
  }

  PromExposition after = scrape();
  EXPECT_EQ(value(after, "palaverly_pages_connected"), 2);
  EXPECT_EQ(value(after, "palaverly_messages_logged_total") - value(before, "palaverly_messages_logged_total"),
            kMessages);
  // Each message reached both pages, whatever the batches it went in.
  EXPECT_EQ(value(after, "palaverly_frames_sent_total") - value(before, "palaverly_frames_sent_total"),
            2 * kMessages);
  EXPECT_GT(value(after, "palaverly_sent_bytes_total"), value(before, "palaverly_sent_bytes_total"));
  EXPECT_EQ(value(after, "palaverly_chat_log_write_failures_total"), 0);

  // The page leaves the room once its connection's end is seen, a moment after the close.
  ASSERT_TRUE(second->close());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (scrape().value("palaverly_pages_connected") != 1.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(value(scrape(), "palaverly_pages_connected"), 1);
}

TEST_F(Metrics, AnAppendThatFailsIsCountedAndNotLogged) {
  fs::create_symlink("/dev/full", server.dir() / "chat.log");
  ASSERT_TRUE(server.start());
  auto page = WsClient::connect(server.port(), "/ws?user=user1");
  ASSERT_TRUE(page && page->sync());
  ASSERT_TRUE(page->sendText(R"({"text":"hi"})"));
  ASSERT_TRUE(page->read(10s));
  PromExposition scraped = scrape();
  EXPECT_EQ(value(scraped, "palaverly_chat_log_write_failures_total"), 1);
  EXPECT_EQ(value(scraped, "palaverly_messages_logged_total"), 0);
}

TEST_F(Metrics, AnswersGetAndHeadOnly) {
  ASSERT_TRUE(server.start());
  EXPECT_EQ(httpRequest(server.port(), "POST", "/metrics").status, 405);
}

}  // namespace
}  // namespace palaverly::testing
