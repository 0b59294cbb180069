#pragma once
// The shared pad: short notes under a key that scripts and agents leave for one another.
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palaverly::chat {

struct PadEntry {
  std::string key;
  std::string value;
  std::string author;
  std::string updatedAt;
};

// A JSON array of the entries in the order given, compact; "[]" when there are none. Each is
// an object of "key", "value", "author" and "updated_at", all four always.
std::string encodePadEntries(std::span<const PadEntry> entries);

// Safe to use from any thread; nothing waits while the lock is held.
class Pad {
 public:
  // Replaces whatever was stored under the entry's key.
  void store(PadEntry entry);
  void remove(std::string_view key);
  // Every entry, by key.
  std::vector<PadEntry> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PadEntry, std::less<>> entries_;
};

}  // namespace palaverly::chat
