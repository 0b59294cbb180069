#include "server/settings.hpp"

#include <cstdlib>

namespace palaverly::server {
namespace {

std::string environmentOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::move(fallback);
}

}  // namespace

Settings readSettings() {
  Settings settings;
  settings.port = environmentOr("PORT", "7777");
  return settings;
}

}  // namespace palaverly::server
