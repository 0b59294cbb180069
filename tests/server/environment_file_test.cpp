#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/service_install.hpp"

namespace palaverly::server {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* what;
  const char* text;
  Settings settings;
};

// The package's palaverly.env is read by systemd for the service and by this parser for the
// user commands: both must see the same settings, or a command writes where the server does
// not look.
TEST(EnvironmentFile, ReadsWhatSystemdReads) {
  const std::vector<Case> cases = {
      {"plain lines", "PORT=7788\nPALAVERLY_USERS=people\n", {{"PORT", "7788"}, {"PALAVERLY_USERS", "people"}}},
      {"comments, blank lines and settings left as comments", "# the port\n\n;old\n#PORT=1\n  # indented\nPORT=2",
       {{"PORT", "2"}}},
      {"blanks around the name and before the value", "  PORT = 7788  \r\n", {{"PORT", "7788"}}},
      {"an empty value", "PALAVERLY_USERS=\n", {{"PALAVERLY_USERS", ""}}},
      {"only the first = divides", "PALAVERLY_ACCESS_KEY=a=b==\n", {{"PALAVERLY_ACCESS_KEY", "a=b=="}}},
      {"a value with blanks inside", "PALAVERLY_TRUSTED_PROXIES=127.0.0.1, ::1\n",
       {{"PALAVERLY_TRUSTED_PROXIES", "127.0.0.1, ::1"}}},
      {"double quotes with escapes", R"(PALAVERLY_OWNER="Jo \"J\" Doe")", {{"PALAVERLY_OWNER", "Jo \"J\" Doe"}}},
      {"single quotes keep backslashes", R"(PALAVERLY_OWNER='a\b')", {{"PALAVERLY_OWNER", R"(a\b)"}}},
      {"a # inside a value is part of it", "PALAVERLY_ACCESS_KEY=ab#cd\n", {{"PALAVERLY_ACCESS_KEY", "ab#cd"}}},
      {"lines without = or without a name are skipped", "garbage\n=value\nPORT=1\n", {{"PORT", "1"}}},
      {"a later line repeats a setting in order", "PORT=1\nPORT=2\n", {{"PORT", "1"}, {"PORT", "2"}}},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(parseEnvironmentFile(each.text), each.settings) << each.what;
  }
}

}  // namespace
}  // namespace palaverly::server
