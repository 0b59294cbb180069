/*
 * Lets a command started by root carry on as the service's own user. actAsService first checks,
 * without changing anything, whether that applies, then reads the settings file through
 * parseEnvironmentFile, puts the result into the process environment, enters the state folder and
 * takes on its owner's group and user. The order matters: entering the folder and changing groups
 * are done while the process is still root. An error after the environment is filled leaves those
 * settings in place.
 */
#include "server/service_install.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "services/users_file.hpp"

namespace palaverly::server {
namespace {

// The carriage return counts as a blank because lines are cut at '\n' alone; a file with CRLF
// endings would otherwise keep one at the end of its values.
constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
  const auto start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// The size checks keep a lone quote from counting as both the opening and the closing one.
// Single-quoted text is taken as it stands, backslashes included.
std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string text;
    const std::string_view inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // Skips the backslash and keeps what follows, so "a\"b" becomes a"b; a backslash that ends
      // the inner text has nothing to escape and is kept.
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      text += inner[i];
    }
    return text;
  }
  return std::string(value);
}

std::string systemError(std::string_view what) {
  return std::string(what) + ": " + std::generic_category().message(errno);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseEnvironmentFile(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> settings;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // A last line without a newline is still read, and the empty view then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // The first "=" splits the line, so A=b=c gives the name A and the value b=c.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, equals));
    if (name.empty()) continue;
    // Trimmed before unquoting, so that blanks inside the quotes survive. A repeated name is kept
    // twice, in file order, and the later one wins in actAsService.
    settings.emplace_back(std::string(name), unquoted(trimmed(line.substr(equals + 1))));
  }
  return settings;
}

base::Result<bool> actAsService(const ServiceInstall& install) {
  if (::geteuid() != 0) return false;
  if (const char* users = std::getenv("PALAVERLY_USERS"); users && *users) return false;
  std::error_code error;
  if (!std::filesystem::exists(install.settingsFile, error)) return false;
  // Run from the state folder itself, the files are the service's all the same, and root must
  // not leave a users file there that the service cannot read.
  const bool inStateDirectory = std::filesystem::equivalent(".", install.stateDirectory, error);
  if (!inStateDirectory && std::filesystem::exists("users", error)) return false;

  auto text = services::readTextFile(install.settingsFile);
  if (!text) return text.error();
  struct stat state {};
  if (::stat(install.stateDirectory.c_str(), &state) != 0) return base::failure(systemError(install.stateDirectory.string()));
  if (!S_ISDIR(state.st_mode)) return base::failure(install.stateDirectory.string() + " is not a folder");
  if (state.st_uid == 0) {
    return base::failure(install.stateDirectory.string() +
                         " belongs to root, so the service could not read what the command writes there");
  }
  // The service gets exactly the file's settings, whatever root's own shell holds.
  for (const auto& [name, value] : parseEnvironmentFile(*text)) ::setenv(name.c_str(), value.c_str(), 1);
  if (::chdir(install.stateDirectory.c_str()) != 0) return base::failure(systemError(install.stateDirectory.string()));
  // Group first: once the user is given up, so is the right to change groups.
  const gid_t group = state.st_gid;
  // Replaces root's supplementary groups, which setgid and setuid would leave in place.
  if (::setgroups(1, &group) != 0) return base::failure(systemError("setgroups"));
  if (::setgid(state.st_gid) != 0) return base::failure(systemError("setgid"));
  if (::setuid(state.st_uid) != 0) return base::failure(systemError("setuid"));
  if (::getuid() == 0 || ::geteuid() == 0) return base::failure("root privileges were not given up");
  return true;
}

}  // namespace palaverly::server
