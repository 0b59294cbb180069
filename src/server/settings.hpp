#pragma once
#include <string>

namespace palaverly::server {

// Deployment settings, from the environment; unset or empty means the default.
struct Settings {
  std::string port;  // PORT, used unchanged
};

Settings readSettings();

}  // namespace palaverly::server
