/*
 * Settles which users file applies and opens what the start needs around it: the people, the
 * session secret and the ended sessions. An empty path from usersFileInUse means no users file;
 * then the people start empty and no secret is loaded.
 */
#include "server/people_files.hpp"

#include <ctime>

#include "base/process_log.hpp"
#include "routes/user_names.hpp"

namespace palaverly::server {
namespace {

constexpr const char* kDefaultUsersFile = "users";

std::filesystem::path directoryOf(const std::filesystem::path& path) {
  // "conf/users" gives "conf"; a bare "users" has no parent path and gives ".".
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::filesystem::path usersFileInUse(const Settings& settings) {
  if (!settings.usersFile.empty()) return settings.usersFile;
  // With an error code exists() does not throw, and a check that fails counts as no file.
  std::error_code error;
  if (std::filesystem::exists(kDefaultUsersFile, error)) return kDefaultUsersFile;
  return {};
}

std::filesystem::path usersFileToWrite(const Settings& settings) {
  // Does not look whether the file exists, so it may name one still to be made.
  return settings.usersFile.empty() ? std::filesystem::path(kDefaultUsersFile) : std::filesystem::path(settings.usersFile);
}

services::ReservedName reservedNames(const agents::AgentRegistry& agents) {
  // Holds the registry by reference: it must outlive the returned function and its copies.
  return [&agents](std::string_view name) { return routes::reservedName(agents, name); };
}

PeopleFiles openPeopleFiles(const Settings& settings, const agents::AgentRegistry& agents) {
  PeopleFiles files;
  const std::filesystem::path users = usersFileInUse(settings);
  if (users.empty()) {
    files.people = std::make_unique<services::People>();
  } else {
    auto people = services::People::open(users, reservedNames(agents));
    // The dereference below relies on logFatal not returning.
    if (!people) base::logFatal("PALAVERLY_USERS: " + people.error().message);
    files.people = std::move(*people);
    auto secret = services::loadOrMakeSecret(directoryOf(users) / "session-secret");
    if (!secret) base::logFatal("session secret: " + secret.error().message);
    files.secret = *secret;
    base::logLine("users file " + users.string() + ": " + std::to_string(files.people->names().size()) + " people");
  }
  const auto endedPath = (users.empty() ? std::filesystem::path(".") : directoryOf(users)) / "ended-sessions";
  auto ended = services::EndedSessions::open(endedPath, static_cast<std::int64_t>(std::time(nullptr)));
  if (!ended) base::logFatal("ended sessions: " + ended.error().message);
  files.ended = std::move(*ended);
  return files;
}

}  // namespace palaverly::server
