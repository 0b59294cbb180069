#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "base/metrics.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {
namespace {

prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::ClientMetric sample;
  if (type == prometheus::MetricType::Gauge) {
    sample.gauge.value = value;
  } else {
    sample.counter.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(sample)}};
}

// Reads the process's counters at scrape time, so that counting never touches prometheus-cpp.
class ProcessCounters : public prometheus::Collectable {
 public:
  explicit ProcessCounters(chat::Hub& hub) : hub_(hub) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    const base::Metrics& m = base::metrics();
    const auto read = [](const std::atomic<std::uint64_t>& counter) {
      return static_cast<double>(counter.load(std::memory_order_relaxed));
    };
    return {
        single("palaverly_pages_connected", "Pages in the room now.", MetricType::Gauge,
               static_cast<double>(hub_.sessionCount())),
        single("palaverly_messages_logged_total", "Messages appended to the chat log.", MetricType::Counter,
               read(m.messagesLogged)),
        single("palaverly_chat_log_write_failures_total", "Chat log appends that failed.", MetricType::Counter,
               read(m.logWriteFailures)),
        single("palaverly_frames_sent_total", "WebSocket frames queued to pages, summed over pages.",
               MetricType::Counter, read(m.framesSent)),
        single("palaverly_sent_bytes_total", "Bytes of frames queued to pages, summed over pages.",
               MetricType::Counter, read(m.bytesSent)),
        single("palaverly_pages_dropped_full_queue_total", "Pages closed for a full outbound queue.",
               MetricType::Counter, read(m.pagesDroppedFull)),
        single("palaverly_pings_unanswered_total", "Pages closed for not answering the keep-alive ping.",
               MetricType::Counter, read(m.pingsUnanswered)),
    };
  }

 private:
  chat::Hub& hub_;
};

}  // namespace

boost::asio::awaitable<void> handleMetrics(chat::Hub& hub, net::HttpExchange& exchange) {
  const net::HttpRequest& request = exchange.request();
  net::HttpResponse& response = exchange.response();
  if (request.method != "GET" && request.method != "HEAD") {
    net::writeError(response, 405, "GET only");
    co_return;
  }
  // prometheus-cpp 1.0's Registry takes no outside Collectable (only its Exposer does), and
  // the counters live outside it on purpose; so the collectable's families are serialized as
  // they come, at the cost of a few small strings per scrape.
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, ProcessCounters(hub).Collect());
  response.status = 200;
  response.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.headers.set("Cache-Control", "no-store");
  response.body = std::move(out).str();
}

}  // namespace palaverly::routes
