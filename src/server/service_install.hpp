#pragma once
// `palaverly user ...` run by root on a machine where the package runs the server as a service:
// without PALAVERLY_USERS and without a users file of another folder, the commands act
// on the service's own files, as the service would see them. They take the settings of the
// service's environment file, work in its state folder and run as that folder's owner, so that
// what they write stays readable by the server (mode 0600, its user's) and root never writes
// into a folder another user can change under it.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace palaverly::server {

// Where the package puts the service's settings and state.
struct ServiceInstall {
  std::filesystem::path settingsFile = "/etc/palaverly/palaverly.env";
  std::filesystem::path stateDirectory = "/var/lib/palaverly";
};

// The NAME=value settings of an environment file as systemd reads it (EnvironmentFile=): blank
// lines and lines starting with # or ; are skipped, blanks around the name and before the value
// dropped, and a value in single or double quotes unquoted (in double quotes a backslash
// escapes the next character). A line without "=" is skipped, as systemd skips it.
std::vector<std::pair<std::string, std::string>> parseEnvironmentFile(std::string_view text);

// When this process is root, PALAVERLY_USERS is unset or empty, the install's settings file
// exists and the working directory is the state folder or holds no "users": sets the file's settings in the environment,
// changes into the state folder and drops to its owner's user and group; answers true. Answers
// false and changes nothing otherwise. Fails when the settings do not read, or the folder is
// missing or root's own (the service could not read what the commands write there).
base::Result<bool> actAsService(const ServiceInstall& install = {});

}  // namespace palaverly::server
