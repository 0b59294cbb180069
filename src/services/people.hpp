#pragma once
// The people of the users file (users_file.hpp), as the server holds them: who may log in with
// which key, and since when their sessions count. Thread-safe: the door, the routes and the
// re-reads on SIGHUP or on a change of the file meet here.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "services/session_token.hpp"
#include "services/users_file.hpp"

namespace palaverly::services {

class People {
 public:
  // No users file: the room as it was, with no person in it.
  People();
  // The people of the file at `path`; fails with "PATH line N: why", or when it cannot be read.
  static base::Result<std::unique_ptr<People>> open(std::filesystem::path path, ReservedName reserved);
  People(const People&) = delete;
  People& operator=(const People&) = delete;

  // A users file is in use.
  bool active() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  // Exactly the name of a person.
  bool isPerson(std::string_view name) const;
  // The name of a person in some letter case: a script's shared key may not post under it.
  bool namesPerson(std::string_view name) const;
  // The person's "valid from" (milliseconds), when there is such a person.
  std::optional<std::int64_t> validFromMs(std::string_view name) const;
  std::vector<std::string> names() const;

  // Whether `key` is the key of the person `name`. The memory-hard check runs once per key and
  // hash: a key that passed is remembered (as a keyed digest, never in the clear) until the
  // person's hash changes, so that a script's bearer key costs no more than a digest.
  bool keyMatches(std::string_view name, std::string_view key);
  // Whether keyMatches would answer without the memory-hard check.
  bool keyRemembered(std::string_view name, std::string_view key) const;

  // Reads the file again; on failure the list stays as it was and the reason is returned. The
  // number is of the people read.
  base::Result<std::size_t> reload();
  // The same, only when the file is not the one last read (its inode, size or modification
  // time differ); nullopt when it is.
  std::optional<base::Result<std::size_t>> reloadIfChanged();

  // Ends every session of the person now: their "valid from" moves forward, written to the file.
  base::Result<void> endSessions(std::string_view name);

 private:
  struct Snapshot {
    std::unordered_map<std::string, Person> byName;
    std::unordered_map<std::string, std::string> byLoweredName;
  };
  struct FileIdentity {
    bool present = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  People(std::filesystem::path path, ReservedName reserved);
  FileIdentity identityNow() const;
  void install(const std::vector<Person>& people, FileIdentity identity);
  std::optional<std::string> hashOf(std::string_view name) const;
  TokenSecret digestOf(std::string_view key) const;

  const std::filesystem::path path_;
  const ReservedName reserved_;
  const TokenSecret cacheSecret_;  // keys the remembered digests; never leaves the process
  std::mutex reloadMu_;            // one re-read or write of the file at a time
  FileIdentity lastRead_;          // under reloadMu_
  mutable std::shared_mutex mu_;
  Snapshot snapshot_;
  // By name: the hash a key passed against and that key's digest.
  mutable std::mutex rememberedMu_;
  std::unordered_map<std::string, std::pair<std::string, TokenSecret>> remembered_;
};

}  // namespace palaverly::services
