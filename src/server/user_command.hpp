#pragma once
// The command line besides the server itself: `palaverly user add|remove|reset NAME` and
// `palaverly user list`, which change the users file (people_files.hpp) that a running server
// reads again on its own.
#include <span>
#include <string_view>

namespace palaverly::server {

// Runs the command `arguments` name (the program's arguments after its own name) and returns
// the process's exit status: 0 done, 1 failed (the reason on stderr), 2 not a command.
int runCommand(std::span<const std::string_view> arguments);

}  // namespace palaverly::server
