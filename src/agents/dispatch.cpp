#include "agents/dispatch.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <optional>

#include "base/process_log.hpp"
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

// One conversation that a person's message started: the turns it starts and the turns those
// relay to, counted against the budget.
struct Dispatcher::Chain {
  explicit Chain(std::string room) : room(std::move(room)) {}

  // Whether one more turn may start; false once `budget` turns have (0: no budget).
  bool admit(unsigned budget) { return budget == 0 || turns.fetch_add(1, std::memory_order_relaxed) < budget; }

  const std::string room;
  std::atomic<unsigned> turns{0};
  std::atomic<bool> cut{false};  // the notice that the budget was reached has gone out
};

// What a turn holds of its own: nothing the caller does afterwards reaches it.
struct Dispatcher::Turn {
  AgentConfig cfg;
  std::string agentName;  // as the turn was asked for, not lowered
  chat::Message message;
  int depth;
  bool direct;
  std::shared_ptr<Chain> chain;
  InvocationSlots::Priority priority;
};

Dispatcher::Dispatcher(chat::Hub& hub, const AgentRegistry& agents, InvocationSettings invocation, std::string owner,
                       OwnerNotifier notifyOwner, boost::asio::any_io_executor executor, DispatchLimits limits)
    : hub_(hub),
      agents_(agents),
      invocation_(std::move(invocation)),
      loweredOwner_(base::toLower(owner)),
      notifyOwner_(std::move(notifyOwner)),
      executor_(std::move(executor)),
      limits_(limits),
      slots_(limits.agentCalls) {}

void Dispatcher::handOff(const chat::Message& message, const chat::Handoff& handoff) {
  using Rule = chat::Handoff::Rule;
  using Priority = InvocationSlots::Priority;
  switch (handoff.rule) {
    case Rule::byRoom:
      routeByRoom(message, std::make_shared<Chain>(message.room));
      return;
    case Rule::addressedOnly:
      if (!message.to.empty()) {
        sendToAgent(message, message.to, 0, true, std::make_shared<Chain>(message.room), Priority::person);
      }
      return;
    case Rule::relay: {
      if (handoff.depth <= 0) return;
      auto chain = std::static_pointer_cast<Chain>(handoff.chain);
      for (auto& key : relayTargets(agents_, handoff.speaker, message.text)) {
        sendToAgent(message, std::move(key), handoff.depth - 1, false, chain, Priority::relay);
      }
      return;
    }
    case Rule::none:
      return;
  }
}

void Dispatcher::routeByRoom(const chat::Message& message, const std::shared_ptr<Chain>& chain) {
  using Priority = InvocationSlots::Priority;
  if (!message.to.empty()) {
    sendToAgent(message, message.to, 0, true, chain, Priority::person);
    return;
  }
  if (message.room.starts_with("dm:")) {
    std::string target = dmTarget(agents_, message.room, message.user);
    if (!target.empty()) sendToAgent(message, std::move(target), 0, true, chain, Priority::person);
    return;
  }
  for (auto& key : groupTargets(agents_, message.text)) {
    sendToAgent(message, std::move(key), kGroupDepth, false, chain, Priority::person);
  }
}

void Dispatcher::sendToAgent(chat::Message message, std::string agentName, int depth, bool direct,
                             const std::shared_ptr<Chain>& chain, InvocationSlots::Priority priority) {
  const AgentConfig* cfg = agents_.find(base::toLower(agentName));
  if (!cfg) {
    hub_.broadcast(systemNotice("Unknown agent: " + agentName));
    return;
  }
  if (!chain->admit(limits_.chainTurns)) {
    if (!chain->cut.exchange(true)) {
      const std::string turns = std::to_string(limits_.chainTurns);
      base::logLine("agents stopped after " + turns + " turns in " + chain->room);
      chat::Message notice = systemNotice("The agents stopped after " + turns +
                                          " turns of this conversation; a new message starts them again.");
      notice.room = chain->room;
      hub_.broadcast(notice);
    }
    return;
  }
  std::string context = "agent turn of " + cfg->name + " in " + message.room;
  base::spawnDetached(executor_, runTurn(Turn{*cfg, std::move(agentName), std::move(message), depth, direct, chain,
                                              priority}),
                      std::move(context));
}

boost::asio::awaitable<void> Dispatcher::runTurn(Turn turn) {
  const AgentConfig& cfg = turn.cfg;
  const chat::Message& message = turn.message;
  // Start from the scheduler, so that the caller goes on at once.
  co_await boost::asio::post(executor_, boost::asio::use_awaitable);
  if (turn.direct) hub_.broadcast(indicator(cfg, "thinking"));

  std::optional<AgentReply> reply;
  try {
    // A turn past the bound waits here, its indicator already shown.
    auto slot = co_await slots_.acquire(turn.priority);
    reply = co_await callAgent(invocation_, cfg, message.text, message.user, turn.direct, message.imageUrl);
  } catch (const std::exception& e) {
    // Shown like any failed invocation, so that the page's indicator is cleared by the reply.
    reply = base::failure(e.what());
  }
  const bool failed = !reply->ok();
  std::string text = failed ? "[error: " + reply->error().message + "]" : std::move(**reply);
  if (isSilence(text)) {
    if (turn.direct) hub_.broadcast(indicator(cfg, "thinking-done"));
    co_return;
  }

  chat::Message posted;
  posted.timestamp = base::timestampNow();
  posted.user = cfg.name;
  posted.text = std::move(text);
  posted.room = message.room;
  // An error is shown, not handed on: when an agent's road is down, every agent asked about
  // the error fails again, and each failure would relay to two more, without end.
  hub_.post(posted, failed ? chat::Handoff::nowhere()
                           : chat::Handoff::relayFrom(std::move(turn.agentName), turn.depth, turn.chain));
  if (notifyOwner_ && mentionsOwner(posted.text, loweredOwner_)) notifyOwner_(cfg.name, posted.text);
}

}  // namespace palaverly::agents
