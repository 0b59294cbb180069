#pragma once
// Which agents take part, and their turns: the entry rules for a message from a person, the
// agent turn, and the relay of group replies from agent to agent.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/invocation.hpp"
#include "agents/invocation_slots.hpp"
#include "agents/recent_messages.hpp"
#include "agents/registry.hpp"
#include "chat/agent_dispatch.hpp"
#include "chat/room.hpp"

namespace palaverly::agents {

// Relay depth of a group message's turns; each relayed reply goes one lower.
inline constexpr int kGroupDepth = 999;
// The longest a stop waits for the calls it abandoned: past a tool's grace before SIGKILL.
inline constexpr std::chrono::seconds kStopWaitBound{7};

struct DispatchLimits {
  // Turns one conversation may run: every turn that a person's message starts, and every turn
  // those relay to. 1000 is the longest line of relays from the group depth, so a conversation
  // in which each reply goes to one agent is never cut; 0 means no limit.
  unsigned chainTurns = 1000;
  // Agent invocations running at once, gateway requests and tool runs together; 0: no bound.
  std::size_t agentCalls = 16;
};

// The agent key that a direct-message room addresses for this sender, or "".
std::string dmTarget(const AgentRegistry& agents, std::string_view room, std::string_view user);
// Keys of the agents whose display name occurs in the text, or every key when none does.
std::vector<std::string> groupTargets(const AgentRegistry& agents, std::string_view text);
// Keys of the agents other than the speaker that the reply names, or all of them.
std::vector<std::string> relayTargets(const AgentRegistry& agents, std::string_view speaker, std::string_view reply);
// Whether the text names the owner: the owner's name, lowered, occurs in the lowered text.
bool mentionsOwner(std::string_view text, std::string_view loweredOwner);

class Dispatcher final : public chat::AgentDispatch {
 public:
  // Told the speaking agent's name and its reply when a reply mentions the owner.
  using OwnerNotifier = std::function<void(std::string from, std::string text)>;

  // `owner` is the name whose mention in a reply calls `notifyOwner`. The rooms' recent
  // conversation is read from the end of the room's log, for the agents that take context.
  // `room` tells a direct room's agent from its person by the keys it was built with, which are
  // `agents.keys()`. The dispatcher posts its turns' frames and replies into `room` and hands
  // its replies on to itself: it is the agents of the Hub built on both.
  Dispatcher(chat::Room& room, const AgentRegistry& agents, InvocationSettings invocation, std::string owner,
             OwnerNotifier notifyOwner, boost::asio::any_io_executor executor, DispatchLimits limits = {});

  void handOff(const chat::Message& message, const chat::Handoff& handoff) override;

  // Ends the conversations running in `room`, or every one without a room: turns waiting for a
  // slot are dropped, running invocations abandoned, their indicators ended, and nothing more
  // of them is posted or relayed. Completes once the abandoned invocations have ended (at most
  // kStopWaitBound), with the notice that names `by` (may be empty) in that room (in every
  // room without one); gives the turns ended.
  boost::asio::awaitable<std::size_t> stop(std::string by, std::optional<std::string> room = std::nullopt);

  // For a stop of the server: no turn starts from now on, whatever asks for one, and every turn
  // started is ended as stop() ends them, without a notice or a log line of its own. Completes
  // once every turn's task has ended (true) or after `bound` (false).
  boost::asio::awaitable<bool> close(std::chrono::steady_clock::duration bound);

  // Whether `name` may stop the conversations of `room`: those of any room but another
  // person's direct room.
  bool mayStop(std::string_view room, std::string_view name) const;

  // Turns whose agent is being asked now, and turns waiting for a call slot.
  std::size_t turnsInFlight() const { return slots_.running(); }
  std::size_t turnsQueued() const { return slots_.waiting(); }

 private:
  struct Chain;
  struct Turn;
  struct TurnState;
  struct StopWait;

  // `posted` is the message's place among those recorded: its turns' context is what came before.
  void routeByRoom(const chat::Message& message, const std::shared_ptr<Chain>& chain, RecentMessages::Sequence posted);
  // Starts one turn of the named agent (or announces that there is no such agent, or that the
  // conversation has run its turns) and returns at once.
  void sendToAgent(chat::Message message, std::string agentName, int depth, bool direct,
                   const std::shared_ptr<Chain>& chain, InvocationSlots::Priority priority,
                   RecentMessages::Sequence posted);
  boost::asio::awaitable<void> runTurn(Turn turn);
  // `turn` lives in runTurn's frame, which awaits this one to its end.
  boost::asio::awaitable<void> playTurn(Turn& turn);
  void endTurn(const std::shared_ptr<TurnState>& state);
  // What stop() and close() share: the turns of `room` (every room without one) ended and their
  // calls waited for, at most `bound`; gives the turns ended.
  boost::asio::awaitable<std::size_t> endTurns(std::optional<std::string> room,
                                               std::chrono::steady_clock::duration bound);

  chat::Room& room_;
  const AgentRegistry& agents_;
  InvocationSettings invocation_;
  std::string loweredOwner_;
  OwnerNotifier notifyOwner_;
  boost::asio::any_io_executor executor_;
  DispatchLimits limits_;
  InvocationSlots slots_;
  RecentMessages recent_;
  // The turns started and not yet ended, for a stop; also guards every chain's `stopped`.
  std::mutex liveMu_;
  std::list<std::shared_ptr<TurnState>> live_;
  bool closed_ = false;                   // under liveMu_: the server is stopping
  std::function<void()> whenNoTurnLive_;  // under liveMu_: what close() waits for
};

}  // namespace palaverly::agents
