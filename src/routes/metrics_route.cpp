/*
 * Turns the process's counters and the live state of the hub, dispatcher and router into a
 * Prometheus text page. Each request to handleMetrics builds a ProcessCounters on the spot, whose
 * Collect reads every source once and returns finished metric families, which are then serialized
 * into the response body. The small helpers above it each shape one kind of source into a family:
 * a plain number, a set of labeled counts or a labeled histogram. No family is kept between
 * scrapes, so the sources alone hold the totals.
 */
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>
#include <sstream>

#include "base/metrics.hpp"
#include "routes/handlers.hpp"

namespace palaverly::routes {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Relaxed order is enough because each counter is read for its own value and guards no other data.
// Prometheus samples are doubles, so counts are exact up to 2^53 and rounded beyond it.
double read(const std::atomic<std::uint64_t>& counter) {
  return static_cast<double>(counter.load(std::memory_order_relaxed));
}

MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  ClientMetric sample;
  // The sample has a separate field for each metric type, and the serializer reads the one that
  // the family's type names. Anything but a gauge lands in the counter field here, so this helper
  // suits only those two types.
  if (type == MetricType::Gauge) {
    sample.gauge.value = value;
  } else {
    sample.counter.value = value;
  }
  return MetricFamily{std::move(name), std::move(help), type, {std::move(sample)}};
}

MetricFamily counter(std::string name, std::string help, const std::atomic<std::uint64_t>& value) {
  return single(std::move(name), std::move(help), MetricType::Counter, read(value));
}

MetricFamily gauge(std::string name, std::string help, std::size_t value) {
  return single(std::move(name), std::move(help), MetricType::Gauge, static_cast<double>(value));
}

MetricFamily requestsByRouteAndStatus(const net::Router& router) {
  MetricFamily family{"palaverly_http_requests_total", "HTTP requests answered, by route and status.",
                      MetricType::Counter, {}};
  // Each route and status pair becomes one sample of the same family, since the text format wants
  // a metric's samples grouped under a single name and help text.
  router.forEachAnswer([&](std::string_view route, unsigned status, std::uint64_t count) {
    ClientMetric sample;
    sample.label = {{"route", std::string(route)}, {"status", std::to_string(status)}};
    sample.counter.value = static_cast<double>(count);
    family.metric.push_back(std::move(sample));
  });
  return family;
}

MetricFamily labeledCounter(std::string name, std::string help, std::string labelName,
                            const base::LabeledCounter& counts) {
  MetricFamily family{std::move(name), std::move(help), MetricType::Counter, {}};
  for (auto& [label, count] : counts.snapshot()) {
    ClientMetric sample;
    // The label's name is copied, not moved, because every sample of the loop needs it again.
    sample.label = {{labelName, label}};
    sample.counter.value = static_cast<double>(count);
    family.metric.push_back(std::move(sample));
  }
  return family;
}

MetricFamily labeledHistogram(std::string name, std::string help, std::string labelName,
                              const base::LabeledHistogram& histogram) {
  MetricFamily family{std::move(name), std::move(help), MetricType::Histogram, {}};
  // These are the finite bounds only; the last bucket, which has no upper limit, is added in the
  // loop below.
  const auto& bounds = histogram.upperBounds();
  for (auto& series : histogram.snapshot()) {
    ClientMetric sample;
    sample.label = {{labelName, std::move(series.label)}};
    // The counts are cumulative, so the last one already covers every observation and serves as
    // the total. This needs at least one entry in the series: back() on an empty vector is
    // undefined.
    sample.histogram.sample_count = series.cumulative.back();
    sample.histogram.sample_sum = series.sum;
    // With bounds 1 and 5 and cumulative counts 2, 3 and 4, the buckets are 2 up to 1, 3 up to 5
    // and 4 up to infinity, and the total is 4. Prometheus expects running sums here, so counts
    // per bucket would give wrong quantiles.
    for (std::size_t i = 0; i < series.cumulative.size(); ++i) {
      sample.histogram.bucket.push_back(ClientMetric::Bucket{
          series.cumulative[i], i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity()});
    }
    family.metric.push_back(std::move(sample));
  }
  return family;
}

// Reads the process's counters at scrape time, so that counting never touches prometheus-cpp.
class ProcessCounters : public prometheus::Collectable {
 public:
  // Only a reference is kept, so the sources passed in must outlive this object and every Collect
  // call on it.
  explicit ProcessCounters(const MetricsSources& sources) : sources_(sources) {}

  std::vector<MetricFamily> Collect() const override {
    const base::Metrics& m = base::metrics();
    // The elements of a braced list are evaluated in order, so this is no single snapshot: a turn
    // that starts and ends between the reads of the started and ended counters shows in the second
    // but not in the first. Metric names and labels are what dashboards and alerts query, so
    // renaming one breaks them.
    return {
        gauge("palaverly_pages_connected", "Pages in the room now.", sources_.hub.sessionCount()),
        gauge("palaverly_pages_unsent_bytes", "Bytes of frames queued for pages and not yet sent, each block once.",
              sources_.hub.unsentBytes()),
        counter("palaverly_messages_logged_total", "Messages appended to the chat log.", m.messagesLogged),
        counter("palaverly_chat_log_write_failures_total", "Chat log appends that failed.", m.logWriteFailures),
        counter("palaverly_frames_sent_total", "WebSocket frames queued to pages, summed over pages.", m.framesSent),
        counter("palaverly_sent_bytes_total", "Bytes of frames queued to pages, summed over pages.", m.bytesSent),
        counter("palaverly_pages_dropped_full_queue_total", "Pages closed for a full outbound queue.",
                m.pagesDroppedFull),
        counter("palaverly_pages_dropped_memory_total",
                "Pages closed, the largest first, while all pages' unsent bytes passed their bound.",
                m.pagesDroppedMemory),
        counter("palaverly_pings_unanswered_total", "Pages closed for not answering the keep-alive ping.",
                m.pingsUnanswered),
        requestsByRouteAndStatus(sources_.router),
        counter("palaverly_request_deadline_closes_total",
                "Connections closed for a request head or body that did not arrive in time.",
                m.requestDeadlineCloses),
        counter("palaverly_unfinished_requests_closed_total",
                "Connections closed while reading a request or a page's frame, to make room: memory past the bound, or "
                "descriptors.",
                m.unfinishedRequestsClosed),
        counter("palaverly_agent_turns_started_total", "Agent turns started.", m.agentTurnsStarted),
        counter("palaverly_agent_turns_ended_total", "Agent turns ended, in every way.", m.agentTurnsEnded),
        counter("palaverly_agent_turns_failed_total", "Agent turns whose invocation failed.", m.agentTurnsFailed),
        gauge("palaverly_agent_turns_in_flight", "Agent turns asking their agent now.",
              sources_.dispatcher.turnsInFlight()),
        gauge("palaverly_agent_turns_queued", "Agent turns waiting for a call slot.",
              sources_.dispatcher.turnsQueued()),
        labeledHistogram("palaverly_gateway_call_seconds", "Duration of gateway calls, by machine.", "gateway",
                         m.gatewayCallSeconds),
        labeledCounter("palaverly_tool_runs_total", "Runs of the agent tool, by exit status.", "exit", m.toolRuns),
        counter("palaverly_uploads_stored_total", "Images stored.", m.uploadsStored),
        counter("palaverly_uploads_refused_total", "Uploads answered with an error.", m.uploadsRefused),
        counter("palaverly_notifications_sent_total", "Owner notifications the server accepted.",
                m.notificationsSent),
        counter("palaverly_notifications_failed_total", "Owner notifications that failed.", m.notificationsFailed),
    };
  }

 private:
  const MetricsSources& sources_;
};

}  // namespace

// The sources are taken by value, so they live in the coroutine's frame and the reference held by
// ProcessCounters stays valid while it collects.
net::RouteAnswer handleMetrics(MetricsSources sources, net::HttpExchange& exchange) {
  net::HttpResponse& response = exchange.response();
  // prometheus-cpp 1.0's Registry takes no outside Collectable (only its Exposer does), and
  // the counters live outside it on purpose; so the collectable's families are serialized as
  // they come, at the cost of a few small strings per scrape.
  std::ostringstream out;
  // Collect returns families that own their strings and numbers, so serializing them reads none of
  // the live counters again.
  prometheus::TextSerializer().Serialize(out, ProcessCounters(sources).Collect());
  response.status = 200;
  // The version here is that of the Prometheus text format, which scrapers use to choose a parser;
  // it must match what TextSerializer writes.
  response.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.headers.set("Cache-Control", "no-store");
  // Calling str() on the moved stream lets the body take over its buffer instead of copying the
  // whole page.
  response.body = std::move(out).str();
  co_return base::Result<void>();
}

}  // namespace palaverly::routes
