#include "agents/dispatch.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "base/spawn_detached.hpp"
#include "base/timestamp.hpp"
#include "base/unicode.hpp"

namespace palaverly::agents {
namespace {

chat::Message systemNotice(std::string text) {
  chat::Message notice;
  notice.timestamp = base::timestampNow();
  notice.user = "system";
  notice.text = std::move(text);
  return notice;
}

chat::Message indicator(const AgentConfig& cfg, std::string kind) {
  chat::Message message;
  message.timestamp = base::timestampNow();
  message.user = cfg.name;
  message.kind = std::move(kind);
  return message;
}

bool isSilence(std::string_view reply) {
  std::string_view trimmed = base::trimSpace(reply);
  return trimmed.empty() || trimmed == "_skip";
}

}  // namespace

std::string dmTarget(const AgentRegistry& agents, std::string_view room, std::string_view user) {
  if (room.starts_with("dm:")) room.remove_prefix(3);
  std::string sender = base::toLower(user);
  for (;;) {
    auto dash = room.find('-');
    std::string part = base::toLower(room.substr(0, dash));
    if (part != sender && agents.find(part)) return part;
    if (dash == std::string_view::npos) return {};
    room.remove_prefix(dash + 1);
  }
}

std::vector<std::string> groupTargets(const AgentRegistry& agents, std::string_view text) {
  std::string lowered = base::toLower(text);
  std::vector<std::string> named;
  for (const auto& entry : agents.entries()) {
    if (lowered.find(entry.loweredName) != std::string::npos) named.push_back(entry.key);
  }
  if (named.empty()) {
    for (const auto& entry : agents.entries()) named.push_back(entry.key);
  }
  return named;
}

std::vector<std::string> relayTargets(const AgentRegistry& agents, std::string_view speaker, std::string_view reply) {
  std::string lowered = base::toLower(reply);
  std::string speakerFolded = base::foldCase(speaker);
  std::vector<std::string> candidates;
  std::vector<std::string> named;
  for (const auto& entry : agents.entries()) {
    if (base::foldCase(entry.key) == speakerFolded) continue;
    candidates.push_back(entry.key);
    if (lowered.find(entry.loweredName) != std::string::npos) named.push_back(entry.key);
  }
  return named.empty() ? candidates : named;
}

bool mentionsOwner(std::string_view text, std::string_view loweredOwner) {
  return !loweredOwner.empty() && base::toLower(text).find(loweredOwner) != std::string::npos;
}

Dispatcher::Dispatcher(chat::Hub& hub, const AgentRegistry& agents, InvocationSettings invocation, std::string owner,
                       OwnerNotifier notifyOwner, boost::asio::any_io_executor executor)
    : hub_(hub),
      agents_(agents),
      invocation_(std::move(invocation)),
      loweredOwner_(base::toLower(owner)),
      notifyOwner_(std::move(notifyOwner)),
      executor_(std::move(executor)) {}

void Dispatcher::handOff(const chat::Message& message, const chat::Handoff& handoff) {
  using Rule = chat::Handoff::Rule;
  switch (handoff.rule) {
    case Rule::byRoom:
      routeByRoom(message);
      return;
    case Rule::addressedOnly:
      if (!message.to.empty()) sendToAgent(message, message.to, 0, true);
      return;
    case Rule::relay:
      if (handoff.depth <= 0) return;
      for (auto& key : relayTargets(agents_, handoff.speaker, message.text)) {
        sendToAgent(message, std::move(key), handoff.depth - 1, false);
      }
      return;
    case Rule::none:
      return;
  }
}

void Dispatcher::routeByRoom(const chat::Message& message) {
  if (!message.to.empty()) {
    sendToAgent(message, message.to, 0, true);
    return;
  }
  if (message.room.starts_with("dm:")) {
    std::string target = dmTarget(agents_, message.room, message.user);
    if (!target.empty()) sendToAgent(message, std::move(target), 0, true);
    return;
  }
  for (auto& key : groupTargets(agents_, message.text)) sendToAgent(message, std::move(key), kGroupDepth, false);
}

void Dispatcher::sendToAgent(chat::Message message, std::string agentName, int depth, bool direct) {
  const AgentConfig* cfg = agents_.find(base::toLower(agentName));
  if (!cfg) {
    hub_.broadcast(systemNotice("Unknown agent: " + agentName));
    return;
  }
  std::string context = "agent turn of " + cfg->name + " in " + message.room;
  base::spawnDetached(executor_, runTurn(*cfg, std::move(agentName), std::move(message), depth, direct),
                      std::move(context));
}

boost::asio::awaitable<void> Dispatcher::runTurn(AgentConfig cfg, std::string agentName, chat::Message message,
                                                 int depth, bool direct) {
  // Start from the scheduler, so that the caller goes on at once.
  co_await boost::asio::post(executor_, boost::asio::use_awaitable);
  if (direct) hub_.broadcast(indicator(cfg, "thinking"));

  std::optional<AgentReply> reply;
  try {
    reply = co_await callAgent(invocation_, cfg, message.text, message.user, direct, message.imageUrl);
  } catch (const std::exception& e) {
    // Shown like any failed invocation, so that the page's indicator is cleared by the reply.
    reply = base::failure(e.what());
  }
  const bool failed = !reply->ok();
  std::string text = failed ? "[error: " + reply->error().message + "]" : std::move(**reply);
  if (isSilence(text)) {
    if (direct) hub_.broadcast(indicator(cfg, "thinking-done"));
    co_return;
  }

  chat::Message posted;
  posted.timestamp = base::timestampNow();
  posted.user = cfg.name;
  posted.text = std::move(text);
  posted.room = message.room;
  // An error is shown, not handed on: when an agent's road is down, every agent asked about
  // the error fails again, and each failure would relay to two more, without end.
  hub_.post(posted, failed ? chat::Handoff::nowhere() : chat::Handoff::relayFrom(std::move(agentName), depth));
  if (notifyOwner_ && mentionsOwner(posted.text, loweredOwner_)) notifyOwner_(cfg.name, posted.text);
}

}  // namespace palaverly::agents
