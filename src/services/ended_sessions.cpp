/*
 * Remembers which sessions were ended early, in a map from id to expiry, plus one moment before
 * which shared-key sessions are void. open() fills both from the file, and each change rewrites
 * the file under the same mutex that guards them, so the file follows the order of the changes.
 * Expiries are in seconds, the shared moment in milliseconds.
 */
#include "services/ended_sessions.hpp"

#include <charconv>

#include "base/process_log.hpp"
#include "services/users_file.hpp"

namespace palaverly::services {
namespace {

constexpr std::string_view kSharedLine = "shared";

// Accepts only a whole, non-negative decimal number: "17" reads as 17, while "", "-1", "17x" and a
// value too large for 64 bits give nothing.
std::optional<std::int64_t> readNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

base::Result<std::unique_ptr<EndedSessions>> EndedSessions::open(std::filesystem::path path, std::int64_t now,
                                                                 std::size_t capacity) {
  std::unique_ptr<EndedSessions> list(new EndedSessions(path, capacity));
  std::error_code error;
  if (path.empty() || !std::filesystem::exists(path, error)) return list;
  auto text = readTextFile(path);
  if (!text) return std::move(text).error();
  std::string_view rest = *text;
  for (std::size_t lineNumber = 1; !rest.empty(); ++lineNumber) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    const auto number = tab == std::string_view::npos ? std::nullopt : readNumber(line.substr(tab + 1));
    if (!number) return base::failure(path.string() + " line " + std::to_string(lineNumber) + ": not ID<TAB>TIME");
    const std::string_view id = line.substr(0, tab);
    // Handled before the expiry test, since this number is in milliseconds and must not be
    // compared with `now`, nor dropped for being past.
    if (id == kSharedLine) {
      list->sharedValidFromMs_ = *number;
    } else if (*number > now) {
      list->expiries_.emplace(std::string(id), *number);
    }
  }
  return list;
}

bool EndedSessions::ended(std::string_view id) const {
  std::lock_guard lock(mu_);
  return expiries_.contains(std::string(id));
}

bool EndedSessions::end(std::string_view id, std::int64_t expiry, std::int64_t now) {
  std::lock_guard lock(mu_);
  // Expired ids are cleared out only when the list is full, so most calls need no pass over it.
  // With a capacity of 3 and one expired id among three, the new id takes the freed place.
  if (expiries_.size() >= capacity_) {
    std::erase_if(expiries_, [now](const auto& entry) { return entry.second <= now; });
    if (expiries_.size() >= capacity_) return false;
  }
  expiries_.insert_or_assign(std::string(id), expiry);
  save();
  return true;
}

std::int64_t EndedSessions::sharedValidFromMs() const {
  std::lock_guard lock(mu_);
  return sharedValidFromMs_;
}

void EndedSessions::endSharedSessions(std::int64_t nowMs) {
  std::lock_guard lock(mu_);
  // The moment never moves back, so a clock set to an earlier time cannot revive sessions already
  // ended.
  sharedValidFromMs_ = std::max(sharedValidFromMs_, nowMs);
  save();
}

void EndedSessions::save() const {
  if (path_.empty()) return;
  std::string text;
  if (sharedValidFromMs_ != 0) text += std::string(kSharedLine) + "\t" + std::to_string(sharedValidFromMs_) + "\n";
  for (const auto& [id, expiry] : expiries_) text += id + "\t" + std::to_string(expiry) + "\n";
  if (auto written = replaceFile(path_, text); !written) {
    base::logLine("ended sessions not saved, they hold until a restart: " + written.error().message);
  }
}

}  // namespace palaverly::services
