#pragma once
// The users file and the two small files beside it, as the start finds them: the secret that
// signs people's sessions ("session-secret", with a users file) and the sessions that logged
// out ("ended-sessions"), both in the users file's directory (the working directory without
// one), mode 0600.
#include <filesystem>
#include <memory>

#include "agents/registry.hpp"
#include "server/settings.hpp"
#include "services/ended_sessions.hpp"
#include "services/people.hpp"
#include "services/session_token.hpp"

namespace palaverly::server {

// PALAVERLY_USERS, else "users" when the working directory has it; empty for none.
std::filesystem::path usersFileInUse(const Settings& settings);
// PALAVERLY_USERS, else "users": the file the `palaverly user` commands write.
std::filesystem::path usersFileToWrite(const Settings& settings);

// The server's own names, for the users file's name rule.
services::ReservedName reservedNames(const agents::AgentRegistry& agents);

struct PeopleFiles {
  std::unique_ptr<services::People> people;
  std::unique_ptr<services::EndedSessions> ended;
  services::TokenSecret secret{};  // signs people's sessions; zero without a users file
};

// Stops the start (logFatal) with the file and line that does not read.
PeopleFiles openPeopleFiles(const Settings& settings, const agents::AgentRegistry& agents);

}  // namespace palaverly::server
