/*
 * Fills a Settings from the environment through small readers that share one rule: a variable that
 * is unset, empty or not readable as its type quietly yields the default. Most numeric defaults
 * are the initial values in the struct, passed back in as the fallback. The result is a snapshot,
 * so variables must be in the environment before readSettings runs. The order counts for the
 * pages' memory, whose default is fitted to the machine before its variable is read.
 */
#include "server/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "agents/registry.hpp"
#include "base/pages_memory.hpp"
#include "net/client_address.hpp"

namespace palaverly::server {
namespace {

// Copies the value at once, since the pointer from getenv may not outlive a later change of the
// environment.
std::string environmentOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::move(fallback);
}

std::string hostName() {
  // Zeroed and one byte longer than the length passed on, so the name is terminated even when
  // gethostname cuts it short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Seconds, fractions allowed; anything unreadable or not positive keeps the default.
std::chrono::milliseconds durationOr(const char* name, std::chrono::milliseconds fallback) {
  std::string text = environmentOr(name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // The whole text must be a number, so "30s" keeps the default while "2.5" gives 2500 ms. Written
  // as !(seconds > 0), the test also turns away NaN, and the upper limit turns away infinity and
  // keeps the conversion to an integer in range.
  if (end == text.c_str() || *end != '\0' || !(seconds > 0) || seconds > 1e6) return fallback;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// A whole number, 0 included; anything unreadable keeps the default.
unsigned long countOr(const char* name, unsigned long fallback) {
  std::string text = environmentOr(name, "");
  if (text.empty()) return fallback;
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports an overflow as an error and accepts no sign or leading blank here; the
  // check of end refuses trailing text such as "10k".
  if (error != std::errc() || end != text.data() + text.size() || value > 1'000'000'000) return fallback;
  return value;
}

// A whole number, 0 included, when set and readable; nullopt otherwise. Unlike a count it has
// no upper cap: memory bounds of several gigabytes are ordinary.
std::optional<std::size_t> givenSizeOr(const char* name) {
  std::string text = environmentOr(name, "");
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // nullopt keeps "not given" apart from a given 0, which a plain fallback value could not do.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A size in bytes, 0 included; anything unreadable keeps the default.
std::size_t bytesOr(const char* name, std::size_t fallback) { return givenSizeOr(name).value_or(fallback); }

}  // namespace

Settings readSettings() {
  Settings settings;
  std::string host = hostName();
  settings.port = environmentOr("PORT", "7777");
  settings.firstHost = environmentOr("PALAVERLY_HOST1", host);
  settings.secondHost = environmentOr("PALAVERLY_HOST2", "remote");
  settings.firstGateway = {environmentOr("PALAVERLY_GATEWAY1_URL", ""), environmentOr("PALAVERLY_GATEWAY1_TOKEN", "")};
  settings.secondGateway = {environmentOr("PALAVERLY_GATEWAY2_URL", ""), environmentOr("PALAVERLY_GATEWAY2_TOKEN", "")};
  settings.gatewayTimeout = durationOr("PALAVERLY_GATEWAY_TIMEOUT", settings.gatewayTimeout);
  for (std::string_view key : {"zarel", "ovet", "ulvo"}) {
    std::string variable = "PALAVERLY_MODEL_";
    // Shifts a lowercase ASCII letter to uppercase, so "zarel" reads PALAVERLY_MODEL_ZAREL; a key
    // with any other character would need different handling.
    for (char c : key) variable += static_cast<char>(c - 'a' + 'A');
    std::string model = environmentOr(variable.c_str(), "");
    // Only models that were given enter the map, so a missing key means the agent's default name.
    if (!model.empty()) settings.agentModels.emplace(key, std::move(model));
  }
  settings.streamReplies = environmentOr("PALAVERLY_STREAM", "") == "1";
  settings.agentsFile = environmentOr("PALAVERLY_AGENTS", "");
  settings.contextMessages = givenSizeOr("PALAVERLY_CONTEXT_MESSAGES");
  settings.contextBytes = givenSizeOr("PALAVERLY_CONTEXT_BYTES");
  settings.pingInterval = durationOr("PALAVERLY_PING_SECONDS", settings.pingInterval);
  settings.toolPath = environmentOr("PALAVERLY_OPENCLAW", "openclaw");
  // The cast loses nothing: countOr returns at most 1,000,000,000 from the environment, which fits
  // a 32-bit unsigned.
  settings.chainTurns = static_cast<unsigned>(countOr("PALAVERLY_CHAIN_TURNS", settings.chainTurns));
  settings.agentCalls = countOr("PALAVERLY_AGENT_CALLS", settings.agentCalls);
  settings.padEntries = countOr("PALAVERLY_PAD_ENTRIES", settings.padEntries);
  // Read as a count, so a value above 1,000,000,000 keeps the default; the upload limit below goes
  // through bytesOr and has no such cap.
  settings.padBytes = countOr("PALAVERLY_PAD_BYTES", settings.padBytes);
  settings.uploadsBytes = bytesOr("PALAVERLY_UPLOADS_BYTES", settings.uploadsBytes);
  settings.owner = environmentOr("PALAVERLY_OWNER", std::string(agents::kDefaultOwner));
  settings.notifyUrl = environmentOr("PALAVERLY_NTFY_URL", "");
  settings.notifyToken = environmentOr("PALAVERLY_NTFY_TOKEN", "");
  settings.chatUrl = environmentOr("PALAVERLY_CHAT_URL", "http://" + host + ":7777/");
  settings.headerTimeout = durationOr("PALAVERLY_HEADER_TIMEOUT", settings.headerTimeout);
  settings.requestMemory = bytesOr("PALAVERLY_REQUEST_MEMORY", settings.requestMemory);
  // A quarter of the machine, and never more than a gigabyte: past that a room has stalled
  // pages, not readers.
  if (const std::size_t machine = base::physicalMemory(); machine != 0) {
    // A machine with 2 GiB gets 512 MiB, one with 8 GiB stays at 1 GiB. When the memory size comes
    // back as 0, the initial value stands.
    settings.pagesMemory = std::min(settings.pagesMemory, machine / 4);
  }
  // Read last so that an explicit value replaces the fitted default, even one above a quarter of
  // the machine, or 0 for no bound.
  settings.pagesMemory = bytesOr("PALAVERLY_PAGES_MEMORY", settings.pagesMemory);
  settings.accessKey = environmentOr("PALAVERLY_ACCESS_KEY", "");
  settings.trustedProxies = environmentOr("PALAVERLY_TRUSTED_PROXIES", std::string(net::kDefaultTrustedProxies));
  settings.usersFile = environmentOr("PALAVERLY_USERS", "");
  settings.allowedHosts = environmentOr("PALAVERLY_ALLOWED_HOSTS", "");
  return settings;
}

}  // namespace palaverly::server
