#pragma once
// The sessions that logged out before their expiry: their ids, each with that expiry, so that an
// id is forgotten once its token could not be used anyway. The list is bounded: when it is full
// of ids that have not expired, the caller ends every session of that name instead (a person's
// "valid from", or the shared key's below), which refuses the one that logged out as well.
// Kept in a small file (mode 0600, one "ID<TAB>EXPIRY" a line, and a line "shared<TAB>MS" for the
// shared key's "valid from"), replaced whole at each change, so that a restart revives nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"

namespace palaverly::services {

class EndedSessions {
 public:
  static constexpr std::size_t kCapacity = 10000;

  // Reads `path` when it exists, leaving out what has expired by `now` (seconds); fails with the
  // line that does not read. An empty path keeps the list in memory only.
  static base::Result<std::unique_ptr<EndedSessions>> open(std::filesystem::path path, std::int64_t now,
                                                           std::size_t capacity = kCapacity);

  bool ended(std::string_view id) const;
  // Refuses `id` from now on, until `expiry`. False, changing nothing, when the list is full.
  bool end(std::string_view id, std::int64_t expiry, std::int64_t now);

  // Sessions of the shared key issued before this (milliseconds) no longer count.
  std::int64_t sharedValidFromMs() const;
  void endSharedSessions(std::int64_t nowMs);

 private:
  EndedSessions(std::filesystem::path path, std::size_t capacity) : path_(std::move(path)), capacity_(capacity) {}
  // Under mu_; a failure is logged, and the list in memory holds all the same.
  void save() const;

  const std::filesystem::path path_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> expiries_;
  std::int64_t sharedValidFromMs_ = 0;
};

}  // namespace palaverly::services
