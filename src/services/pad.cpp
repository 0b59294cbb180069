#include "services/pad.hpp"

#include <array>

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
  const std::array<base::JsonTextField, 3> fields = {{
      {"key", &entry.key},
      {"value", &entry.value},
      {"author", &entry.author},
  }};
  auto document = base::JsonDocument::parse(body, base::JsonExtent::firstValue);
  if (!document || !base::decodeTextFields(document->root(), fields) || entry.key.empty()) {
    return base::failure("key required");
  }
  return entry;
}

void Pad::set(PadEntry entry) {
  entry.updatedAt = base::timestampNow();
  chat::Message announcement;
  announcement.timestamp = entry.updatedAt;
  announcement.user = entry.author;
  announcement.text = "pad/" + entry.key + " = " + entry.value;
  announcement.kind = "status";
  {
    std::lock_guard lock(mu_);
    auto key = entry.key;
    entries_.insert_or_assign(std::move(key), std::move(entry));
  }
  room_.broadcast(announcement);
}

void Pad::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

std::vector<PadEntry> Pad::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<PadEntry> entries;
  entries.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) entries.push_back(entry);
  return entries;
}

}  // namespace palaverly::services
