/*
 * Keeps the users file in memory as a snapshot of two maps and checks names and keys against it.
 * Reading and parsing happen under reloadMu_, and only the finished snapshot is put in place under
 * mu_, so lookups do not wait for the disk. Where both are held, reloadMu_ is taken first. A key
 * that passed the slow check is remembered together with the hash it passed against, so a changed
 * hash makes the record useless without anyone clearing it.
 */
#include "services/people.hpp"

#include <sys/stat.h>

#include "base/unicode.hpp"
#include "services/access_key.hpp"

namespace palaverly::services {
namespace {

// Drawn anew for each object opened on a file, so remembered digests mean nothing outside it.
TokenSecret randomSecret() {
  const std::string text = randomHex(32);
  return hmacSha256(text, "palaverly remembered keys");
}

std::string_view view(const TokenSecret& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

People::People() : cacheSecret_{} {}

People::People(std::filesystem::path path, ReservedName reserved)
    : path_(std::move(path)), reserved_(std::move(reserved)), cacheSecret_(randomSecret()) {}

base::Result<std::unique_ptr<People>> People::open(std::filesystem::path path, ReservedName reserved) {
  // The constructor is private, so make_unique cannot reach it. If the first read fails, the
  // object is destroyed and only the reason is returned.
  std::unique_ptr<People> people(new People(std::move(path), std::move(reserved)));
  if (auto read = people->reload(); !read) return std::move(read).error();
  return people;
}

bool People::isPerson(std::string_view name) const {
  std::shared_lock lock(mu_);
  return snapshot_.byName.contains(std::string(name));
}

bool People::namesPerson(std::string_view name) const {
  const std::string lowered = base::toLower(name);
  std::shared_lock lock(mu_);
  return snapshot_.byLoweredName.contains(lowered);
}

std::optional<std::int64_t> People::validFromMs(std::string_view name) const {
  std::shared_lock lock(mu_);
  const auto found = snapshot_.byName.find(std::string(name));
  if (found == snapshot_.byName.end()) return std::nullopt;
  return found->second.validFromMs;
}

std::vector<std::string> People::names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, person] : snapshot_.byName) names.push_back(name);
  return names;
}

// Hands out a copy, so that callers can go on to slow work after the lock is released.
std::optional<std::string> People::hashOf(std::string_view name) const {
  std::shared_lock lock(mu_);
  const auto found = snapshot_.byName.find(std::string(name));
  if (found == snapshot_.byName.end()) return std::nullopt;
  return found->second.keyHash;
}

TokenSecret People::digestOf(std::string_view key) const { return hmacSha256(view(cacheSecret_), key); }

bool People::keyRemembered(std::string_view name, std::string_view key) const {
  const auto hash = hashOf(name);
  if (!hash) return false;
  const TokenSecret digest = digestOf(key);
  std::lock_guard lock(rememberedMu_);
  const auto found = remembered_.find(std::string(name));
  // The stored hash must still be the person's current one; after a new key is set in the file,
  // the old digest no longer counts.
  return found != remembered_.end() && found->second.first == *hash &&
         sameBytes(view(found->second.second), view(digest));
}

bool People::keyMatches(std::string_view name, std::string_view key) {
  const auto hash = hashOf(name);
  if (!hash) return false;
  if (keyRemembered(name, key)) return true;
  // No lock is held during this slow check, so it blocks neither other lookups nor a reload.
  if (!personKeyMatches(*hash, key)) return false;
  std::lock_guard lock(rememberedMu_);
  // Stored with the hash that was actually checked. If a reload changed it meanwhile, the next
  // call sees the difference and runs the full check again.
  remembered_.insert_or_assign(std::string(name), std::pair{*hash, digestOf(key)});
  return true;
}

People::FileIdentity People::identityNow() const {
  struct stat status {};
  // A failed stat gives the default identity, which equals any other such result, so a file that
  // stays missing does not count as changed.
  if (::stat(path_.c_str(), &status) != 0) return {};
  return {true, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// The caller must hold reloadMu_, because lastRead_ is written here without locking it. The maps
// are built before mu_ is taken, to keep readers waiting only briefly.
void People::install(const std::vector<Person>& people, FileIdentity identity) {
  Snapshot next;
  for (const Person& person : people) {
    next.byLoweredName.emplace(base::toLower(person.name), person.name);
    next.byName.emplace(person.name, person);
  }
  {
    std::unique_lock lock(mu_);
    snapshot_ = std::move(next);
  }
  lastRead_ = identity;
}

base::Result<std::size_t> People::reload() {
  std::lock_guard lock(reloadMu_);
  // Taken before the read: a change while it reads is then seen by the next check.
  const FileIdentity identity = identityNow();
  // Set even if the read or the parse then fails, so reloadIfChanged does not retry the same
  // broken file at each check, but does once it changes.
  lastRead_ = identity;
  auto text = readTextFile(path_);
  if (!text) return std::move(text).error();
  auto people = parseUsersFile(*text, reserved_);
  if (!people) return base::failure(path_.string() + " " + people.error().message);
  install(*people, identity);
  return people->size();
}

std::optional<base::Result<std::size_t>> People::reloadIfChanged() {
  {
    // Released before reload(), which locks the same non-recursive mutex. A reload by another
    // thread in between only means a second read.
    std::lock_guard lock(reloadMu_);
    if (identityNow() == lastRead_) return std::nullopt;
  }
  return reload();
}

base::Result<void> People::endSessions(std::string_view name) {
  std::lock_guard lock(reloadMu_);
  auto written = updateUsersFile(path_, reserved_, [&](std::vector<Person>& people) -> base::Result<void> {
    for (Person& person : people) {
      if (person.name != name) continue;
      // The time never moves back: with 8000 stored and a clock at 5000, 8000 stays, so sessions
      // already ended do not count again.
      person.validFromMs = std::max(person.validFromMs, millisecondsNow());
      return {};
    }
    return base::failure("no person " + std::string(name) + " in " + path_.string());
  });
  if (!written) return std::move(written).error();
  // The file's identity is left as last read: the next check reads this write back, and with
  // it any other writer's that came between.
  install(*written, lastRead_);
  return {};
}

}  // namespace palaverly::services
