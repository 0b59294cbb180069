#pragma once
// Asking one agent, once, to answer one message: through its machine's gateway when there is
// one, else by running the agent command-line tool.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agents/agent_reply.hpp"
#include "agents/gateway_pool.hpp"
#include "agents/registry.hpp"

namespace palaverly::agents {

struct InvocationSettings {
  const GatewayPool* gatewayPool = nullptr;
  std::string systemPrompt;
  std::string toolPath;              // the agent command-line tool
  std::string uploadsDir = "uploads";
  // By agent key: the "model" of that agent's gateway requests; an agent not named here is
  // asked as "openclaw:" + its id.
  std::map<std::string, std::string, std::less<>> models;
  // Gateway answers are asked for as a stream, and a call's onText is told the text so far.
  bool streamReplies = false;
};

// "[palaverly from FROM — reply inline, do not use the message tool]\nMESSAGE"
std::string directPrompt(std::string_view from, std::string_view message);
// "SYSTEM PROMPT\n\n[group message from FROM]\nMESSAGE"
std::string groupPrompt(std::string_view systemPrompt, std::string_view from, std::string_view message);

// The stored image that the URL's last element names, as a data URL; empty when the URL is
// empty or names no readable file. Only that last element is used, so nothing outside the
// uploads directory can be named.
std::string imageUrlToBase64(std::string_view imageUrl, const std::string& uploadsDir = "uploads");

// The model name the agent's gateway requests carry; empty for the default.
std::string_view modelFor(const InvocationSettings& settings, const AgentConfig& cfg);

// `onText`, when set and the settings stream gateway answers, is told the reply's text so far
// as it arrives; the tool road never calls it.
boost::asio::awaitable<AgentReply> callAgent(const InvocationSettings& settings, AgentConfig cfg, std::string message,
                                             std::string from, bool direct, std::string imageUrl,
                                             std::function<void(std::string_view)> onText = {});

}  // namespace palaverly::agents
