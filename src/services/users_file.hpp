#pragma once
// The users file: one person a line, "NAME<TAB>HASH<TAB>VALID_FROM", where HASH is libsodium's
// crypto_pwhash_str of the person's own key (Argon2id, memory-hard: a stolen file does not give
// the keys away) and VALID_FROM the time, in milliseconds since the epoch, before which a session
// of that person no longer counts ("reset" and "logout everywhere" move it forward). Names follow
// the name rule, so they never hold a tab or a line feed. The file is only ever replaced whole
// (a temporary file in the same directory, fsync, rename), with mode 0600, under a lock on its
// directory, so that the server and the `palaverly user` commands never lose each other's lines.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace palaverly::services {

struct Person {
  std::string name;
  std::string keyHash;
  std::int64_t validFromMs = 0;
};

// Whether a name is the server's own (an agent's, "system"), in any letter case.
using ReservedName = std::function<bool(std::string_view name)>;

// Why `name` cannot be a person's, as the operator is told; nullopt when it can.
std::optional<std::string> personNameProblem(std::string_view name, const ReservedName& reserved);

// The people of a file's text; fails with "line N: why" at the first line that is not one.
// Empty lines are skipped; two names that differ only in letter case are refused, as they
// would be one person to every name test the room makes.
base::Result<std::vector<Person>> parseUsersFile(std::string_view text, const ReservedName& reserved);
std::string formatUsersFile(const std::vector<Person>& people);

// The file's contents; fails with the system's reason.
base::Result<std::string> readTextFile(const std::filesystem::path& path);

// Replaces `path` by `contents`: a temporary file beside it, mode 0600, fsync, rename, fsync of
// the directory. A failure leaves the old file as it was.
base::Result<void> replaceFile(const std::filesystem::path& path, std::string_view contents);

// Runs `change` on the file's people (none when it does not exist yet) under the directory's
// lock and writes what it leaves, unless it fails; the people written are returned.
base::Result<std::vector<Person>> updateUsersFile(
    const std::filesystem::path& path, const ReservedName& reserved,
    const std::function<base::Result<void>(std::vector<Person>&)>& change);

// A new key for `name`: the name in base64url, a dot, and 32 random bytes in base64url. The
// name in front lets a script's bearer key say whose it is; only the random part is secret.
std::string newPersonKey(std::string_view name);
// The person a key names, when it has the form of one.
std::optional<std::string> nameOfPersonKey(std::string_view key);

// crypto_pwhash_str of the key; fails only when the memory for it cannot be had.
base::Result<std::string> hashPersonKey(std::string_view key);
// crypto_pwhash_str_verify: a memory-hard check of some 64 MiB and a tenth of a second.
bool personKeyMatches(const std::string& keyHash, std::string_view key);

// `bytes` random bytes from the system, in lower-case hex.
std::string randomHex(std::size_t bytes);

std::int64_t millisecondsNow();

}  // namespace palaverly::services
