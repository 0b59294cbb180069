#pragma once
// The shared pad: short notes under a key that scripts and agents leave for one another. Every
// change is announced in the room; the chat log never sees pad traffic.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "chat/hub.hpp"

namespace palaverly::services {

struct PadEntry {
  std::string key;
  std::string value;
  std::string author;
  std::string updatedAt;
};

// A JSON array of the entries in the order given, compact; "[]" when there are none. Each is
// an object of "key", "value", "author" and "updated_at", all four always.
std::string encodePadEntries(std::span<const PadEntry> entries);

// The entry a request body {"key","value","author"} asks to store; fails with "key required"
// when the body does not decode or the key is empty.
base::Result<PadEntry> padEntryFromRequest(std::string_view body);

// What the pad holds at most, so that no client can fill the server's memory; 0: no bound.
struct PadLimits {
  std::size_t entries = 10000;
  std::size_t bytes = 16 * 1024 * 1024;  // of keys and values together
};

// Safe to use from any thread; nothing waits while the lock is held.
class Pad {
 public:
  explicit Pad(chat::Hub& room, PadLimits limits = {}) : room_(room), limits_(limits) {}

  // Stamps the entry, replaces whatever was stored under its key, and announces it to every
  // page as "pad/KEY = VALUE" from its author. Fails, changing and announcing nothing, when the
  // pad would then hold more than its limits: "pad is full: at most N entries" or "pad is full:
  // at most N bytes of keys and values". A replacement counts in place of the entry it replaces.
  base::Result<void> set(PadEntry entry);
  void remove(std::string_view key);
  // Every entry, by key.
  std::vector<PadEntry> snapshot() const;

  // Puts back entries kept from an earlier run, without announcing them, as far as the limits
  // take them in the order given; returns how many were left out. Called before serving.
  std::size_t restore(std::vector<PadEntry> entries);
  // Called, outside the pad's lock, after every set that stored and every remove that removed.
  // Set before serving.
  void onChange(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  chat::Hub& room_;
  const PadLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, PadEntry, std::less<>> entries_;
  std::size_t bytes_ = 0;  // of the keys and values in entries_
  std::function<void()> changed_;
};

}  // namespace palaverly::services
