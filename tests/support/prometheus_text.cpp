/*
 * Parses a metrics scrape line by line in one pass, and polls a server on a local port until a
 * figure arrives. Comment lines fill the help and type maps, and each sample line is then matched
 * against the types read so far, so a TYPE must come before its samples. The parser stops at the
 * first bad line, so a result is either the whole exposition or an error. The polling functions
 * build on this: each round makes a fresh request, parses the whole body and looks up one sample.
 */
#include "support/prometheus_text.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <thread>
#include <utility>

#include "support/http_client.hpp"

namespace palaverly::testing {
namespace {

// ASCII letters, '_' and ':' may stand anywhere, digits anywhere but first: "a1" passes, "1a" and
// the empty name fail.
bool isMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Label names follow the metric name rule without the colon.
bool isLabelName(std::string_view name) { return isMetricName(name) && name.find(':') == std::string_view::npos; }

// A float as the format writes one: Go's ParseFloat forms, with +Inf, -Inf and NaN.
std::optional<double> parseValue(std::string_view text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text, so "1.5x" fails although its start parses. A figure too
  // large for a double, such as 1e999, fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Undoes the escapes a HELP text (\\ and \n) or a label value (also \") may hold.
std::optional<std::string> unescape(std::string_view text, bool quotes) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      if (quotes && text[i] == '"') return std::nullopt;
      out.push_back(text[i]);
      continue;
    }
    // A backslash as the last character has nothing to escape. The increment also steps onto the
    // escaped character, so the loop goes on after the pair.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case '"':
        if (!quotes) return std::nullopt;
        out.push_back('"');
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The family a sample belongs to: its own name, or for a histogram or summary, its name less
// the suffix of the part it gives.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // The full name is tried first, so a gauge declared as "jobs_count" is its own family and is not
  // taken for a part of "jobs". With only "jobs" declared, as a histogram or summary, "jobs_count"
  // gives "jobs". An empty result means that no TYPE covers the sample.
  if (types.count(name)) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto type = types.find(base);
      if (type == types.end()) continue;
      // A summary has no buckets, so "x_bucket" under a summary "x" finds no family.
      if (type->second == "summary" && suffix == "_bucket") continue;
      if (type->second == "histogram" || type->second == "summary") return base;
    }
  }
  return {};
}

// Labels from just after '{' to the closing '}'; `rest` is left just after it.
base::Result<PromLabels> parseLabels(std::string_view& rest) {
  PromLabels labels;
  for (;;) {
    // Checked at the start of each round, so both an empty set "{}" and a comma before the closing
    // brace, as in {a="1",}, are accepted.
    if (!rest.empty() && rest.front() == '}') {
      rest.remove_prefix(1);
      return labels;
    }
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return base::failure("label without '='");
    const std::string name(rest.substr(0, eq));
    if (!isLabelName(name)) return base::failure("bad label name '" + name + "'");
    rest.remove_prefix(eq + 1);
    if (rest.empty() || rest.front() != '"') return base::failure("label value not quoted");
    rest.remove_prefix(1);
    // The value ends at the first quote that no backslash escapes.
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
    // Skipping two characters after a backslash can carry end past the last one, hence >=. For the
    // remaining text a\" the scan goes 0, 1, 3 and stops at the size, 3: the quote was escaped, so
    // the value is still open.
    if (end >= rest.size()) return base::failure("label value not closed");
    auto value = unescape(rest.substr(0, end), true);
    if (!value) return base::failure("bad escape in label value");
    // emplace leaves an existing entry alone and reports false, which is how a repeated label
    // shows.
    if (!labels.emplace(name, std::move(*value)).second) return base::failure("label '" + name + "' given twice");
    rest.remove_prefix(end + 1);
    if (!rest.empty() && rest.front() == ',') {
      rest.remove_prefix(1);
    } else if (rest.empty() || rest.front() != '}') {
      return base::failure("labels not separated by ','");
    }
  }
}

base::Result<void> parseComment(std::string_view line, PromExposition& out, const std::set<std::string>& seen) {
  // Comments other than HELP and TYPE are allowed and say nothing.
  const bool help = line.starts_with("# HELP ");
  const bool type = line.starts_with("# TYPE ");
  if (!help && !type) return {};
  // Both prefixes are seven characters long.
  std::string_view rest = line.substr(7);
  const std::size_t space = rest.find(' ');
  const std::string name(rest.substr(0, space));
  if (!isMetricName(name)) return base::failure("bad metric name '" + name + "'");
  // A name with nothing after it gives an empty text: allowed for HELP, but refused below for
  // TYPE, since it is not a known type.
  const std::string_view text = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  if (help) {
    auto unescaped = unescape(text, false);
    if (!unescaped) return base::failure("bad escape in HELP");
    if (!out.help.emplace(name, std::move(*unescaped)).second) return base::failure("second HELP for " + name);
    return {};
  }
  static const std::set<std::string_view> kTypes{"counter", "gauge", "histogram", "summary", "untyped"};
  if (!kTypes.count(text)) return base::failure("unknown TYPE '" + std::string(text) + "'");
  // seen holds families that already have samples, so a late TYPE is reported as such before the
  // check for a second one.
  if (seen.count(name)) return base::failure("TYPE after the samples of " + name);
  if (!out.type.emplace(name, std::string(text)).second) return base::failure("second TYPE for " + name);
  return {};
}

}  // namespace

// Labels are compared as whole maps: their order in the scrape does not matter, but a subset does
// not match, and the default empty set finds only a sample without labels.
std::optional<double> PromExposition::value(std::string_view name, const PromLabels& labels) const {
  for (const auto& sample : samples) {
    if (sample.name == name && sample.labels == labels) return sample.value;
  }
  return std::nullopt;
}

base::Result<PromExposition> parsePrometheusText(std::string_view text) {
  PromExposition out;
  // This also guards the loop below: every remaining piece of text ends in a line feed, so find
  // never returns npos and feed + 1 cannot wrap to 0. An empty text passes and gives an empty
  // exposition.
  if (!text.empty() && text.back() != '\n') return base::failure("no line feed after the last line");
  std::set<std::string> finishedFamilies;
  std::set<std::string> seenFamilies;
  std::string currentFamily;
  std::set<std::pair<std::string, PromLabels>> seenSamples;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before blank lines and comments are skipped, so the number in an error is the line's
    // place in the body.
    ++number;
    const std::size_t feed = text.find('\n');
    const std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed + 1);
    const auto fail = [&](const std::string& why) { return base::failure("line " + std::to_string(number) + ": " + why); };
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (auto comment = parseComment(line, out, seenFamilies); !comment) return fail(comment.error().message);
      continue;
    }
    std::string_view rest = line;
    const std::size_t nameEnd = rest.find_first_of("{ ");
    if (nameEnd == std::string_view::npos) return fail("sample without a value");
    PromSample sample;
    sample.name = std::string(rest.substr(0, nameEnd));
    if (!isMetricName(sample.name)) return fail("bad metric name '" + sample.name + "'");
    rest.remove_prefix(nameEnd);
    // rest cannot be empty here, as nameEnd is the position of a '{' or a space that was found.
    if (rest.front() == '{') {
      rest.remove_prefix(1);
      auto labels = parseLabels(rest);
      if (!labels) return fail(labels.error().message);
      sample.labels = std::move(*labels);
    }
    if (rest.empty() || rest.front() != ' ') return fail("no space before the value");
    rest.remove_prefix(1);
    const std::size_t valueEnd = rest.find(' ');
    // Without a second space valueEnd is npos and the value runs to the end of the line. Two
    // spaces before the value leave it empty, which parseValue refuses.
    auto value = parseValue(rest.substr(0, valueEnd));
    if (!value) return fail("bad value '" + std::string(rest.substr(0, valueEnd)) + "'");
    sample.value = *value;
    if (valueEnd != std::string_view::npos) {
      const std::string_view stamp = rest.substr(valueEnd + 1);
      long long millis = 0;
      // The timestamp is only checked to be a whole number, negative ones included; its value is
      // not kept in the sample.
      auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), millis);
      if (stamp.empty() || ec != std::errc() || end != stamp.data() + stamp.size()) return fail("bad timestamp");
    }
    const std::string family = familyOf(sample.name, out.type);
    if (family.empty()) return fail("sample of " + sample.name + " without a TYPE");
    // A family is finished once a sample of another follows it. For samples of a, b, a, the second
    // line puts a among the finished families and the third fails. The parts of a histogram share
    // one family, so moving from its buckets to its sum is no change.
    if (family != currentFamily) {
      if (finishedFamilies.count(family)) return fail("samples of " + family + " interrupted");
      if (!currentFamily.empty()) finishedFamilies.insert(currentFamily);
      currentFamily = family;
    }
    seenFamilies.insert(family);
    // The key is the name with its labels in sorted order, so {a="1",b="2"} and {b="2",a="1"}
    // count as the same sample. It is copied here, before the sample is moved into the result.
    if (!seenSamples.emplace(sample.name, sample.labels).second) return fail("sample " + sample.name + " given twice");
    out.samples.push_back(std::move(sample));
  }
  return out;
}

base::Result<PromExposition> scrapeMetrics(std::uint16_t port) {
  HttpReply reply = httpRequest(port, "GET", "/metrics");
  if (reply.status != 200) return base::failure("scrape: " + reply.describe());
  if (reply.header("Content-Type") != "text/plain; version=0.0.4; charset=utf-8") {
    return base::failure("scrape: Content-Type " + reply.header("Content-Type"));
  }
  auto parsed = parsePrometheusText(reply.body);
  // The body goes with the message so that the line number in it can be looked up.
  if (!parsed) return base::failure(parsed.error().message + "\n" + reply.body);
  return parsed;
}

std::optional<double> scrapeUntil(std::uint16_t port, std::string_view name, const PromLabels& labels,
                                  double expected, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::optional<double> seen;
  for (;;) {
    // A failed scrape keeps the value seen before, while a good scrape without the sample resets
    // it to nullopt.
    if (auto scraped = scrapeMetrics(port)) seen = scraped->value(name, labels);
    // The deadline is checked after a scrape, so even a zero deadline makes one attempt. The
    // caller must compare the result with expected, because a timeout also returns the last value.
    if ((seen && *seen >= expected) || std::chrono::steady_clock::now() >= end) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<double> scrapeUntilEqual(std::uint16_t port, std::string_view name, double expected,
                                       std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::optional<double> seen;
  for (;;) {
    // The empty label set means that only a sample without labels is found.
    if (auto scraped = scrapeMetrics(port)) seen = scraped->value(name, {});
    // Equality makes a gauge that is still above expected wait until it has come down, where >=
    // would return at once. A value that passes through expected between two scrapes is missed, so
    // expected should be one the gauge settles on.
    if ((seen && *seen == expected) || std::chrono::steady_clock::now() >= end) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace palaverly::testing
