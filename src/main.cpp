/*
 * Prints the version for a lone "--version", passes other arguments, without the program's name,
 * to runCommand, and otherwise runs the server.
 */
#include <iostream>
#include <string_view>
#include <vector>

#include "server/startup.hpp"
#include "server/user_command.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "palaverly " << PALAVERLY_VERSION << "\n";
    return 0;
  }
  if (argc > 1) return palaverly::server::runCommand(std::vector<std::string_view>(argv + 1, argv + argc));
  return palaverly::server::run();
}
