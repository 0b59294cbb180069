/*
 * Turns pad entries into JSON and back, and carries out the changes to the shared pad. A change is
 * weighed against both limits and stored under one lock, with a running byte total kept in step
 * with the map, so no check has to walk the entries. The room's announcement and the change
 * callback come after the lock is released, so a callback may call snapshot() without deadlock.
 * Restoring applies the same limits, but skips what does not fit instead of failing.
 */
#include "services/pad.hpp"

#include <array>
#include <string>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/timestamp.hpp"

namespace palaverly::services {
namespace {

void writePadEntry(base::JsonWriter& out, const PadEntry& entry) {
  out.beginObject()
      .key("key").string(entry.key)
      .key("value").string(entry.value)
      .key("author").string(entry.author)
      .key("updated_at").string(entry.updatedAt)
      .endObject();
}

// Adding, replacing and removing must all use this same measure: bytes_ is unsigned and would wrap
// if more were taken off for an entry than was put on.
std::size_t storedSize(const PadEntry& entry) { return entry.key.size() + entry.value.size(); }

}  // namespace

std::string encodePadEntries(std::span<const PadEntry> entries) {
  base::JsonWriter out;
  out.beginArray();
  for (const auto& entry : entries) writePadEntry(out, entry);
  out.endArray();
  return out.take();
}

base::Result<PadEntry> padEntryFromRequest(std::string_view body) {
  PadEntry entry;
  // The fields point into entry, so decoding fills it in place. updatedAt is not among them,
  // because set() stamps it.
  const std::array<base::JsonTextField, 3> fields = {{
      {"key", &entry.key},
      {"value", &entry.value},
      {"author", &entry.author},
  }};
  auto document = base::JsonDocument::parse(body, base::JsonExtent::firstValue);
  if (!document || !base::decodeTextFields(document->root(), fields) || entry.key.empty()) {
    return base::failure(base::ErrorKind::badRequest, "key required");
  }
  return entry;
}

base::Result<void> Pad::set(PadEntry entry) {
  entry.updatedAt = base::timestampNow();
  // Built while entry is still whole, since it is moved into the map below; sent only once the
  // entry is stored.
  chat::Message announcement;
  announcement.timestamp = entry.updatedAt;
  announcement.user = entry.author;
  announcement.text = "pad/" + entry.key + " = " + entry.value;
  announcement.kind = "status";
  {
    std::lock_guard lock(mu_);
    const auto existing = entries_.find(entry.key);
    const bool replaces = existing != entries_.end();
    // Only a new key can meet the entry limit; an existing key can still be rewritten when the pad
    // is full.
    if (!replaces && limits_.entries != 0 && entries_.size() >= limits_.entries) {
      return base::failure(base::ErrorKind::tooLarge,
                           "pad is full: at most " + std::to_string(limits_.entries) + " entries");
    }
    // What stays besides this entry, so a replacement is weighed against the entry it replaces.
    const std::size_t others = bytes_ - (replaces ? storedSize(existing->second) : 0);
    const std::size_t size = storedSize(entry);
    // Testing size first keeps the subtraction from wrapping, as the sum others + size could. With
    // a limit of 100 and 70 bytes in others, a size of 40 is refused (70 > 60), and a size of 30
    // fills the pad exactly.
    if (limits_.bytes != 0 && (size > limits_.bytes || others > limits_.bytes - size)) {
      return base::failure(base::ErrorKind::tooLarge,
                           "pad is full: at most " + std::to_string(limits_.bytes) + " bytes of keys and values");
    }
    bytes_ = others + size;
    if (replaces) {
      existing->second = std::move(entry);
    } else {
      // A copy, because moving entry.key into the map's key would leave the stored entry without
      // its own key, which snapshot() hands out.
      auto key = entry.key;
      entries_.emplace(std::move(key), std::move(entry));
    }
  }
  room_.broadcast(announcement);
  if (changed_) changed_();
  return {};
}

void Pad::remove(std::string_view key) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    bytes_ -= storedSize(it->second);
    entries_.erase(it);
  }
  if (changed_) changed_();
}

std::size_t Pad::restore(std::vector<PadEntry> entries) {
  std::lock_guard lock(mu_);
  entries_.clear();
  bytes_ = 0;
  std::size_t leftOut = 0;
  for (auto& entry : entries) {
    const std::size_t size = storedSize(entry);
    const auto existing = entries_.find(entry.key);
    // A key that comes twice is weighed as a replacement: the later entry wins if it fits,
    // otherwise the earlier one stays and the later is counted as left out.
    const std::size_t others = bytes_ - (existing != entries_.end() ? storedSize(existing->second) : 0);
    const bool fits = (existing != entries_.end() || limits_.entries == 0 || entries_.size() < limits_.entries) &&
                      (limits_.bytes == 0 || (size <= limits_.bytes && others <= limits_.bytes - size));
    if (!fits) {
      ++leftOut;
      // Goes on, since a smaller entry may still fit. With a limit of 100 bytes, sizes 60, 50 and
      // 30 store the first and third, 90 bytes in all, and 1 is returned.
      continue;
    }
    bytes_ = others + size;
    auto key = entry.key;
    entries_.insert_or_assign(std::move(key), std::move(entry));
  }
  return leftOut;
}

std::vector<PadEntry> Pad::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<PadEntry> entries;
  entries.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) entries.push_back(entry);
  return entries;
}

}  // namespace palaverly::services
