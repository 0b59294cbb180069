#pragma once
// Asking one agent, once, to answer one message: through its machine's gateway when there is
// one, else by running the agent command-line tool.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

#include "agents/agent_reply.hpp"
#include "agents/gateway_pool.hpp"
#include "agents/registry.hpp"

namespace palaverly::agents {

struct InvocationSettings {
  const GatewayPool& gatewayPool;
  std::string systemPrompt;
  std::string toolPath;              // the agent command-line tool
  std::string uploadsDir = "uploads";
};

// "[palaverly from FROM — reply inline, do not use the message tool]\nMESSAGE"
std::string directPrompt(std::string_view from, std::string_view message);
// "SYSTEM PROMPT\n\n[group message from FROM]\nMESSAGE"
std::string groupPrompt(std::string_view systemPrompt, std::string_view from, std::string_view message);

// The stored image that the URL's last element names, as a data URL; empty when the URL is
// empty or names no readable file. Only that last element is used, so nothing outside the
// uploads directory can be named.
std::string imageUrlToBase64(std::string_view imageUrl, const std::string& uploadsDir = "uploads");

// The prompt a turn sends: the direct form (after the agent's own instructions, when it has
// any), or the group form headed by the agent's system prompt.
std::string promptFor(const InvocationSettings& settings, const AgentConfig& cfg, std::string_view from,
                      std::string_view message, bool direct);

// `onText`, when set and the agent streams, is told the reply's text so far as it arrives;
// `context`, the room's earlier messages, goes before the prompt. The tool road uses neither.
boost::asio::awaitable<AgentReply> callAgent(const InvocationSettings& settings, AgentConfig cfg, std::string message,
                                             std::string from, bool direct, std::string imageUrl,
                                             std::function<void(std::string_view)> onText = {},
                                             std::vector<ContextMessage> context = {});

}  // namespace palaverly::agents
