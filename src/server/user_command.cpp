/*
 * Carries out the `user` commands against the users file. runCommand first settles whose files it
 * works on, then reads the settings and sets up the agents to learn which names are reserved, and
 * only then hands over to the function for the verb. Adding, resetting and removing pass
 * updateUsersFile a callback that edits the list of people or returns a failure; listing only
 * reads and parses. Errors go to stderr, so stdout carries just the results.
 */
#include "server/user_command.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>

#include "agents/registry.hpp"
#include "base/unicode.hpp"
#include "server/agent_setup.hpp"
#include "server/people_files.hpp"
#include "server/service_install.hpp"
#include "server/settings.hpp"
#include "services/users_file.hpp"

namespace palaverly::server {
namespace {

constexpr std::string_view kUsage =
    "usage: palaverly                   serve the room\n"
    "       palaverly user add NAME     a new person with a new key\n"
    "       palaverly user remove NAME  the person and every session of theirs gone\n"
    "       palaverly user reset NAME   a new key; every session of theirs ends\n"
    "       palaverly user list         the people, one a line\n"
    "       palaverly --version         the version of this build\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

int failed(std::string_view why) {
  std::cerr << "palaverly: " << why << "\n";
  return 1;
}

// The page people log in at: PALAVERLY_CHAT_URL, else this machine on PORT.
std::string pageAddress(const Settings& settings) {
  if (const char* url = std::getenv("PALAVERLY_CHAT_URL"); url && *url) return url;
  // Zeroed, and gethostname is offered one byte less than the array holds, so the name stays
  // terminated even when it is cut; copy() below writes no terminator either.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::string("localhost").copy(name, 9);
  return "http://" + std::string(name) + ":" + settings.port + "/";
}

void showKey(const Settings& settings, std::string_view name, std::string_view key) {
  std::cout << "The key of " << name << ", shown only this once (the users file keeps only its hash):\n"
            << key << "\n"
            << "Log in at " << pageAddress(settings) << " with the name " << name << " and this key.\n";
}

// One function for both verbs, as they differ only in whether the person must be absent or
// present. The key is made and hashed before the file is touched, so a failure there changes
// nothing.
int addOrReset(const Settings& settings, const services::ReservedName& reserved, std::string_view name, bool add) {
  if (auto problem = services::personNameProblem(name, reserved)) return failed(*problem);
  const std::string key = services::newPersonKey(name);
  auto hash = services::hashPersonKey(key);
  if (!hash) return failed(hash.error().message);
  const auto path = usersFileToWrite(settings);
  auto written = services::updateUsersFile(path, reserved, [&](std::vector<services::Person>& people) -> base::Result<void> {
    const std::string lowered = base::toLower(name);
    for (services::Person& person : people) {
      // Adding compares without regard to case, so "Anna" keeps "anna" from being added;
      // resetting, like removing, wants the exact spelling.
      if (add && base::toLower(person.name) == lowered) {
        return base::failure("there is a person " + person.name + " in " + path.string() + " already");
      }
      if (!add && person.name == name) {
        person.keyHash = *hash;
        // Sessions from before this moment stop counting, so the reset shuts out those opened with
        // the old key as well.
        person.validFromMs = services::millisecondsNow();
        return {};
      }
    }
    if (!add) return base::failure("no person " + std::string(name) + " in " + path.string());
    people.push_back({std::string(name), *hash, services::millisecondsNow()});
    return {};
  });
  // The key is shown only after the write succeeded: a key printed earlier could be one whose hash
  // never reached the file.
  if (!written) return failed(written.error().message);
  showKey(settings, name, key);
  return 0;
}

int remove(const Settings& settings, const services::ReservedName& reserved, std::string_view name) {
  const auto path = usersFileToWrite(settings);
  auto written = services::updateUsersFile(path, reserved, [&](std::vector<services::Person>& people) -> base::Result<void> {
    // erase_if gives the number of people removed; zero means the name is unknown, which is
    // reported as a failure rather than as a removal.
    if (std::erase_if(people, [&](const services::Person& person) { return person.name == name; }) == 0) {
      return base::failure("no person " + std::string(name) + " in " + path.string());
    }
    return {};
  });
  if (!written) return failed(written.error().message);
  std::cout << name << " removed; every session of theirs has ended.\n";
  return 0;
}

int list(const Settings& settings, const services::ReservedName& reserved) {
  const auto path = usersFileToWrite(settings);
  auto text = services::readTextFile(path);
  if (!text) return failed(text.error().message);
  auto people = services::parseUsersFile(*text, reserved);
  if (!people) return failed(path.string() + " " + people.error().message);
  for (const services::Person& person : *people) std::cout << person.name << "\n";
  return 0;
}

}  // namespace

int runCommand(std::span<const std::string_view> arguments) {
  // The emptiness test has to come first, as arguments[0] does not exist in an empty span.
  if (arguments.empty() || arguments[0] != "user" || arguments.size() < 2) return usage();
  const std::string_view verb = arguments[1];
  const ServiceInstall install;
  // Comes before readSettings(): when the answer is true, the settings to read are the service's,
  // as the message below tells the user.
  auto asService = actAsService(install);
  if (!asService) return failed(asService.error().message);
  if (*asService) {
    std::cerr << "palaverly: working on the service's files in " << install.stateDirectory.string()
              << ", with the settings of " << install.settingsFile.string() << "\n";
  }
  const Settings settings = readSettings();
  // People may not take an agent's name, so the agents are those the server would start with.
  auto agents = setUpAgents(settings);
  if (!agents) return failed(agents.error().message);
  const services::ReservedName reserved = reservedNames(agents->registry);
  // `list` with a name after it does not match here and falls through every verb below to the
  // usage text. An unknown verb with one name ends there too, but only after the settings and
  // agents were set up.
  if (verb == "list" && arguments.size() == 2) return list(settings, reserved);
  if (arguments.size() != 3) return usage();
  if (verb == "add") return addOrReset(settings, reserved, arguments[2], true);
  if (verb == "reset") return addOrReset(settings, reserved, arguments[2], false);
  if (verb == "remove") return remove(settings, reserved, arguments[2]);
  return usage();
}

}  // namespace palaverly::server
