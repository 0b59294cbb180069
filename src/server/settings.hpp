#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace palaverly::server {

struct GatewaySetting {
  std::string url;    // scheme, host and port; empty: this machine has no gateway
  std::string token;  // bearer token; a secret, never logged or shown
};

// Deployment settings, from the environment; unset or empty means the default.
struct Settings {
  std::string port;                 // PORT, used unchanged
  std::string firstHost;            // host key of the machine that runs this server
  std::string secondHost;           // host key of the second machine
  GatewaySetting firstGateway;
  GatewaySetting secondGateway;
  std::chrono::milliseconds gatewayTimeout{std::chrono::seconds(120)};
  // By agent key, from PALAVERLY_MODEL_<KEY>: the model its gateway requests name; an agent
  // left out keeps "openclaw:" + its id.
  std::map<std::string, std::string, std::less<>> agentModels;
  bool streamReplies = false;       // gateway answers streamed, the text so far shown as it comes
  std::string agentsFile;           // PALAVERLY_AGENTS; empty: the three built-in agents
  // PALAVERLY_CONTEXT_MESSAGES and PALAVERLY_CONTEXT_BYTES, when set: the conversation each
  // request carries (otherwise by the agent's kind, see agents::contextBoundsFor).
  std::optional<std::size_t> contextMessages;
  std::optional<std::size_t> contextBytes;
  std::chrono::milliseconds pingInterval{std::chrono::seconds(30)};  // keep-alive pings to pages
  std::string toolPath;             // the agent command-line tool; without a slash, looked up on PATH
  unsigned chainTurns = 1000;       // turns one conversation may run; 0: no limit
  std::size_t agentCalls = 16;      // agent invocations at once; 0: no bound
  std::size_t padEntries = 10000;   // entries the pad holds at most; 0: no bound
  std::size_t padBytes = 16 * 1024 * 1024;  // bytes of the pad's keys and values; 0: no bound
  std::uint64_t uploadsBytes = 1024 * 1024 * 1024;  // bytes uploads/ may hold; 0: no bound
  std::string owner;                // the person whose mention in a reply notifies them
  std::string notifyUrl;            // notification topic; empty: no notifications
  std::string notifyToken;
  std::string chatUrl;              // the page the notification opens
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};  // a request head's deadline
  std::size_t requestMemory = 64 * 1024 * 1024;  // bytes unfinished requests may hold; 0: no bound
  // Bytes of frames all pages may hold unsent; 0: no bound. The default is set from the machine's
  // memory by readSettings().
  std::size_t pagesMemory = 1024 * 1024 * 1024;
  std::string accessKey;            // empty: no key, the room is open; a secret, never logged or shown
  std::string trustedProxies;       // whose X-Forwarded-For and X-Forwarded-Proto are believed
  std::string usersFile;            // PALAVERLY_USERS; empty: "users" when the working directory has it
  std::string allowedHosts;         // host names a request's Host may carry beside this machine's own
};

Settings readSettings();

}  // namespace palaverly::server
