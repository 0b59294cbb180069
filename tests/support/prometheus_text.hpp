#pragma once
// A strict reader of the Prometheus text exposition format (0.0.4), so that a test sees a
// malformed scrape as an error, with its line, instead of a missing figure.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace palaverly::testing {

using PromLabels = std::map<std::string, std::string>;

struct PromSample {
  std::string name;
  PromLabels labels;
  double value = 0;
};

struct PromExposition {
  std::map<std::string, std::string> help;  // by family name, unescaped
  std::map<std::string, std::string> type;  // by family name
  std::vector<PromSample> samples;          // in their order

  // The value of the sample with exactly these labels; nullopt when there is none.
  std::optional<double> value(std::string_view name, const PromLabels& labels = {}) const;
};

// Fails with "line N: why" on the first line that is not of the format: a sample of a family
// without a TYPE, one whose family's samples were interrupted, a sample given twice, a bad name,
// label or escape, a value that is no number, a missing final line feed.
base::Result<PromExposition> parsePrometheusText(std::string_view text);

// GET /metrics of the server on `port`, parsed; fails on any status but 200, a wrong
// Content-Type, or a malformed body.
base::Result<PromExposition> scrapeMetrics(std::uint16_t port);

// Scrapes until the sample reaches `expected` (counters that move once an answer has left, such
// as a turn's end, lag the frames a test reads); the last value seen, nullopt when absent.
std::optional<double> scrapeUntil(std::uint16_t port, std::string_view name, const PromLabels& labels,
                                  double expected, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Scrapes until the sample is exactly `expected`, for a gauge, which goes down as well as up;
// the last value seen, nullopt when absent.
std::optional<double> scrapeUntilEqual(std::uint16_t port, std::string_view name, double expected,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace palaverly::testing
