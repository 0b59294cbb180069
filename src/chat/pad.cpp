/*
 * Keeps one entry per key in an ordered map behind a mutex and writes lists of entries as JSON.
 * snapshot hands back copies, so encoding them needs no lock.
 */
#include "chat/pad.hpp"

#include "base/json_writer.hpp"

namespace palaverly::chat {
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

void Pad::store(PadEntry entry) {
  std::lock_guard lock(mu_);
  // Copied before the call: moving entry.key itself into the map's key would leave the stored
  // entry with a moved-from key of its own.
  auto key = entry.key;
  entries_.insert_or_assign(std::move(key), std::move(entry));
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

}  // namespace palaverly::chat
