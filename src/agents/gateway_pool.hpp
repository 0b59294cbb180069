#pragma once
// The agent gateways by machine: each machine's agents answer through an OpenAI-style
// chat-completions endpoint of its own.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "agents/agent_reply.hpp"
#include "base/http_fetch.hpp"

namespace palaverly::agents {

struct GatewayConfig {
  std::string url;  // the gateway's base URL; /v1/chat/completions is appended as text
  std::string token;
};

// One earlier message of the conversation, as a request carries it ahead of the prompt.
struct ContextMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
};

// What one call asks beyond the prompt.
struct GatewayCall {
  // The request's "model"; empty means "openclaw:" and the agent's id, the agent runtime's own
  // name for it. A chat-completions server of another kind knows its models by other names.
  std::string model;
  // When set, the answer is asked for as a stream of server-sent events, and this is told the
  // reply's text so far each time it grows (on the executor the call runs on). A gateway that
  // answers with an ordinary body is read as without it.
  std::function<void(std::string_view textSoFar)> onText;
  // The room's recent messages, oldest first, sent before the prompt.
  std::vector<ContextMessage> context{};
};

class GatewayPool {
 public:
  // Each call is one exchange made by `fetch` (the HTTP client, or a test's own).
  explicit GatewayPool(base::HttpFetch fetch, std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // Replaces an earlier entry for the host.
  void registerGateway(const std::string& host, GatewayConfig cfg);
  // Exact, case-sensitive match; null when the host has no gateway.
  std::shared_ptr<const GatewayConfig> get(const std::string& host) const;

  // Asks `agentId` on the host's gateway. Every failure comes back as the reply's error; the
  // token never appears in it.
  boost::asio::awaitable<AgentReply> callAgent(std::string host, std::string agentId, std::string message,
                                               std::string session, std::string imageDataUrl) const;
  boost::asio::awaitable<AgentReply> callAgent(std::string host, std::string agentId, std::string message,
                                               std::string session, std::string imageDataUrl, GatewayCall call) const;

 private:
  // Held for one table read or write, never across an await.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const GatewayConfig>> gateways_;
  base::HttpFetch fetch_;
  std::chrono::milliseconds timeout_;
};

// The reply in a gateway's 200 answer: the first choice's content, a note when there is none,
// or the reason the body does not decode.
AgentReply decodeGatewayReply(std::string_view body);

struct GatewayRequestOptions {
  std::string_view model;  // empty: "openclaw:" + the agent's id
  bool stream = false;     // adds "stream":true
  std::span<const ContextMessage> context{};  // messages before the prompt's, oldest first
};

// The chat-completions request body: compact JSON, members in a fixed order ("messages",
// "model", "stream" when asked for, "user"); the context's messages, then the prompt's: the
// prompt alone or, with an image, a text part and an image part.
std::string gatewayRequestBody(std::string_view agentId, std::string_view prompt, std::string_view session,
                               std::string_view imageDataUrl, GatewayRequestOptions options = {});

}  // namespace palaverly::agents
