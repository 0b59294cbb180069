#include "agents/dispatch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "base/done_signal.hpp"
#include "base/metrics.hpp"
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

// An agent's working indicator (or its reply so far) in the room of the turn: a direct room's
// reaches only its people.
chat::Message indicator(const std::string& agentName, std::string kind, const std::string& room) {
  chat::Message message;
  message.timestamp = base::timestampNow();
  message.user = agentName;
  message.room = room;
  message.kind = std::move(kind);
  return message;
}

// A reply streamed is shown at most this often while it is being written.
constexpr std::chrono::milliseconds kPartialInterval{100};

// The text so far could still become "_skip", the empty text included: nothing of it is shown,
// so that an agent that stays silent never flashes on a page.
bool mayBecomeSkip(std::string_view textSoFar) {
  return std::string_view("_skip").starts_with(base::trimSpace(textSoFar));
}

bool isSilence(std::string_view reply) {
  std::string_view trimmed = base::trimSpace(reply);
  return trimmed.empty() || trimmed == "_skip";
}

}  // namespace

// One conversation that a person's message started: the turns it starts and the turns those
// relay to, counted against the budget.
struct Dispatcher::Chain {
  explicit Chain(std::string room) : room(std::move(room)) {}

  // Whether one more turn may start; false once `budget` turns have (0: no budget).
  bool admit(unsigned budget) { return budget == 0 || turns.fetch_add(1, std::memory_order_relaxed) < budget; }

  const std::string room;
  std::atomic<unsigned> turns{0};
  std::atomic<bool> cut{false};  // the notice that the budget was reached has gone out
  bool stopped = false;          // under the dispatcher's liveMu_: no further turn starts
};

// What a turn shares with a stop. The turn shows its indicator and posts its reply under `mu`,
// and a stop ends it under `mu`: so nothing of a stopped turn appears after the stop, and an
// indicator shown is ended once, by the one or the other.
struct Dispatcher::TurnState {
  TurnState(const boost::asio::any_io_executor& executor, std::string agentName, std::shared_ptr<Chain> chain)
      : strand(boost::asio::make_strand(executor)), agentName(std::move(agentName)), chain(std::move(chain)) {}

  // The turn runs here, and the signal that abandons its invocation is emitted here only. The
  // turn's task owns the signal (see spawnDetached); this is only a way to reach it.
  const boost::asio::strand<boost::asio::any_io_executor> strand;
  std::weak_ptr<boost::asio::cancellation_signal> abandon;
  bool ended = false;  // on the strand: the turn's coroutine is done, so nothing is to be cancelled
  const std::string agentName;  // the agent's display name, for its indicator
  const std::shared_ptr<Chain> chain;
  std::list<std::shared_ptr<TurnState>>::iterator place;  // in live_, under liveMu_

  std::mutex mu;
  bool stopped = false;
  bool over = false;     // the turn has posted its reply or given up: nothing of it is left to stop
  bool calling = false;  // its agent has been asked: a request may be out
  bool atWork = false;   // counted among the agent's turns at work in the room, until it ends
  bool indicatorShown = false;
  bool partialShown = false;  // a page may show the reply being written: its end is to be sent
  std::shared_ptr<StopWait> stopWait;  // the stop that waits for this turn's call to end
};

// A stop's wait for the calls it abandoned: it answers once they have ended, so that no request
// of a stopped conversation goes out after the answer.
struct Dispatcher::StopWait {
  explicit StopWait(const boost::asio::any_io_executor& executor) : allEnded(executor, 1) {}

  // One for the stop itself, until it has found every call; one for each call it waits for.
  std::atomic<std::size_t> pending{1};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> allEnded;

  void oneEnded() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) allEnded.try_send(boost::system::error_code{});
  }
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
  RecentMessages::Sequence posted;  // where `message` was recorded: its context came before
  std::shared_ptr<TurnState> state;
};

Dispatcher::Dispatcher(chat::Room& room, const AgentRegistry& agents, InvocationSettings invocation, std::string owner,
                       OwnerNotifier notifyOwner, boost::asio::any_io_executor executor, DispatchLimits limits)
    : room_(room),
      agents_(agents),
      invocation_(std::move(invocation)),
      loweredOwner_(base::toLower(owner)),
      notifyOwner_(std::move(notifyOwner)),
      executor_(std::move(executor)),
      limits_(limits),
      slots_(limits.agentCalls),
      recent_(agents, agents.widestContext()) {
  if (recent_.keepsAny()) {
    const auto log = room_.log();
    recent_.fillFromLog(*log, log->end());
  }
}

void Dispatcher::handOff(const chat::Message& message, const chat::Handoff& handoff) {
  using Rule = chat::Handoff::Rule;
  using Priority = InvocationSlots::Priority;
  // Every message posted is the conversation of its room, whoever it goes to.
  const RecentMessages::Sequence posted = recent_.record(message);
  switch (handoff.rule) {
    case Rule::byRoom:
      routeByRoom(message, std::make_shared<Chain>(message.room), posted);
      return;
    case Rule::addressedOnly:
      if (!message.to.empty()) {
        sendToAgent(message, message.to, 0, true, std::make_shared<Chain>(message.room), Priority::person, posted);
      }
      return;
    case Rule::relay: {
      if (handoff.depth <= 0) return;
      auto chain = std::static_pointer_cast<Chain>(handoff.chain);
      for (auto& key : relayTargets(agents_, handoff.speaker, message.text)) {
        sendToAgent(message, std::move(key), handoff.depth - 1, false, chain, Priority::relay, posted);
      }
      return;
    }
    case Rule::none:
      return;
  }
}

void Dispatcher::routeByRoom(const chat::Message& message, const std::shared_ptr<Chain>& chain,
                             RecentMessages::Sequence posted) {
  using Priority = InvocationSlots::Priority;
  if (!message.to.empty()) {
    sendToAgent(message, message.to, 0, true, chain, Priority::person, posted);
    return;
  }
  if (message.room.starts_with("dm:")) {
    std::string target = dmTarget(agents_, message.room, message.user);
    if (!target.empty()) sendToAgent(message, std::move(target), 0, true, chain, Priority::person, posted);
    return;
  }
  for (auto& key : groupTargets(agents_, message.text)) {
    sendToAgent(message, std::move(key), kGroupDepth, false, chain, Priority::person, posted);
  }
}

void Dispatcher::sendToAgent(chat::Message message, std::string agentName, int depth, bool direct,
                             const std::shared_ptr<Chain>& chain, InvocationSlots::Priority priority,
                             RecentMessages::Sequence posted) {
  const AgentConfig* cfg = agents_.find(base::toLower(agentName));
  if (!cfg) {
    chat::Message notice = systemNotice("Unknown agent: " + agentName);
    notice.room = message.room;  // a direct room's notice stays in it
    room_.broadcast(notice);
    return;
  }
  auto state = std::make_shared<TurnState>(executor_, cfg->name, chain);
  {
    std::lock_guard lock(liveMu_);
    if (chain->stopped || closed_) return;
    if (chain->admit(limits_.chainTurns)) {
      // Started under the lock, so that a stop that finds the turn finds its signal connected.
      state->place = live_.insert(live_.end(), state);
      std::string context = "agent turn of " + cfg->name + " in " + message.room;
      auto abandon = std::make_shared<boost::asio::cancellation_signal>();
      state->abandon = abandon;
      base::Metrics::add(base::metrics().agentTurnsStarted);
      base::spawnDetached(state->strand,
                          runTurn(Turn{*cfg, std::move(agentName), std::move(message), depth, direct, chain, priority,
                                       posted, state}),
                          std::move(context), std::move(abandon));
      return;
    }
  }
  if (!chain->cut.exchange(true)) {
    const std::string turns = std::to_string(limits_.chainTurns);
    base::logLine("agents stopped after " + turns + " turns in " + base::quotedForLog(chain->room));
    chat::Message notice = systemNotice("The agents stopped after " + turns +
                                        " turns of this conversation; a new message starts them again.");
    notice.room = chain->room;
    room_.broadcast(notice);
  }
}

bool Dispatcher::mayStop(std::string_view room, std::string_view name) const {
  return room_.mayRead(room, name);
}

boost::asio::awaitable<std::size_t> Dispatcher::stop(std::string by, std::optional<std::string> room) {
  const std::size_t ended = co_await endTurns(room, kStopWaitBound);
  const std::string who = by.empty() ? std::string("someone") : base::quotedForLog(by);
  const std::string where = room ? " in " + base::quotedForLog(*room) : std::string();
  base::logLine("agents stopped by " + who + where + ": " + std::to_string(ended) + " turns ended");
  if (ended > 0) {
    chat::Message notice = systemNotice(by.empty() ? "The agents were stopped." : by + " stopped the agents.");
    if (room) notice.room = *room;
    room_.broadcast(notice);
  }
  co_return ended;
}

boost::asio::awaitable<bool> Dispatcher::close(std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  {
    std::lock_guard lock(liveMu_);
    closed_ = true;
  }
  co_await endTurns(std::nullopt, bound);
  // A turn ended by the stop still runs to its end: past its call it posts nothing, but its task
  // holds the dispatcher until then.
  auto done = base::DoneSignal::make(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(liveMu_);
    if (live_.empty()) {
      done->set();
    } else {
      whenNoTurnLive_ = [done] { done->set(); };
    }
  }
  co_return co_await done->wait(std::max(deadline - std::chrono::steady_clock::now(),
                                         std::chrono::steady_clock::duration::zero()));
}

boost::asio::awaitable<std::size_t> Dispatcher::endTurns(std::optional<std::string> room,
                                                         std::chrono::steady_clock::duration waitBound) {
  std::vector<std::shared_ptr<TurnState>> running;
  {
    std::lock_guard lock(liveMu_);
    for (const auto& state : live_) {
      if (room && state->chain->room != *room) continue;
      state->chain->stopped = true;
      running.push_back(state);
    }
  }
  auto wait = std::make_shared<StopWait>(co_await boost::asio::this_coro::executor);
  std::size_t ended = 0;
  for (const auto& state : running) {
    {
      std::lock_guard lock(state->mu);
      if (state->stopped || state->over) continue;
      state->stopped = true;
      if (state->indicatorShown || state->partialShown) {
        room_.broadcast(indicator(state->agentName, "thinking-done", state->chain->room));
      }
      // Ended now for the room, though its call may take a moment to end.
      if (std::exchange(state->atWork, false)) room_.agentTurnEnded(state->agentName, state->chain->room);
      if (state->calling) {
        state->stopWait = wait;
        wait->pending.fetch_add(1, std::memory_order_relaxed);
      }
    }
    ++ended;
    boost::asio::post(state->strand, [state] {
      if (state->ended) return;
      if (auto abandon = state->abandon.lock()) abandon->emit(boost::asio::cancellation_type::terminal);
    });
  }
  wait->oneEnded();
  // A gateway call ends as soon as its cancellation reaches it, a tool when it has been reaped:
  // at most the tool's grace before SIGKILL. The bound only keeps a stuck call from holding
  // the answer.
  boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, waitBound);
  bound.async_wait([wait](boost::system::error_code ec) {
    if (!ec) wait->allEnded.cancel();
  });
  co_await wait->allEnded.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  bound.cancel();
  co_return ended;
}

boost::asio::awaitable<void> Dispatcher::runTurn(Turn turn) {
  const std::shared_ptr<TurnState> state = turn.state;
  // Started from the scheduler: the spawn may run a coroutine inline up to its first wait, and
  // the caller holds the dispatcher's lock, often inside the post of the reply it relays.
  co_await boost::asio::post(boost::asio::use_awaitable);
  try {
    co_await playTurn(turn);
  } catch (...) {
    endTurn(state);
    throw;
  }
  endTurn(state);
}

void Dispatcher::endTurn(const std::shared_ptr<TurnState>& state) {
  state->ended = true;
  std::shared_ptr<StopWait> stopWait;
  {
    std::lock_guard lock(state->mu);
    state->over = true;
    stopWait = std::move(state->stopWait);
    if (std::exchange(state->atWork, false)) room_.agentTurnEnded(state->agentName, state->chain->room);
  }
  std::function<void()> noTurnLive;
  {
    std::lock_guard lock(liveMu_);
    live_.erase(state->place);
    if (live_.empty()) noTurnLive = std::exchange(whenNoTurnLive_, nullptr);
  }
  if (stopWait) stopWait->oneEnded();
  base::Metrics::add(base::metrics().agentTurnsEnded);
  if (noTurnLive) noTurnLive();
}

// One function on purpose: each step of a turn looks at its stop under the same lock the stop
// takes, in the order the steps happen, which splitting would scatter.
boost::asio::awaitable<void> Dispatcher::playTurn(Turn& turn) {
  const AgentConfig& cfg = turn.cfg;
  const chat::Message& message = turn.message;
  TurnState& state = *turn.state;
  {
    std::lock_guard lock(state.mu);
    if (state.stopped) co_return;
    if (turn.direct) {
      room_.broadcast(indicator(cfg.name, "thinking", message.room));
      state.indicatorShown = true;
    }
  }

  std::optional<AgentReply> reply;
  try {
    // A turn past the bound waits here, its indicator already shown.
    auto slot = co_await slots_.acquire(turn.priority);
    {
      // A stop that comes from here on waits for the call to end.
      std::lock_guard lock(state.mu);
      if (state.stopped) co_return;
      state.calling = true;
      state.atWork = true;
      room_.agentTurnStarted(state.agentName, state.chain->room);
    }
    // A streamed reply is shown as it grows: a "partial" frame to the pages only, never logged,
    // relayed or kept as history, under the lock that the reply and a stop take.
    std::optional<std::chrono::steady_clock::time_point> lastPartial;
    auto showPartial = [&](std::string_view textSoFar) {
      if (mayBecomeSkip(textSoFar)) return;
      const auto now = std::chrono::steady_clock::now();
      if (lastPartial && now - *lastPartial < kPartialInterval) return;
      std::lock_guard lock(state.mu);
      if (state.stopped || state.over) return;
      lastPartial = now;
      chat::Message partial = indicator(cfg.name, "partial", message.room);
      partial.text = std::string(textSoFar);
      room_.broadcast(partial);
      state.partialShown = true;
    };
    // Gathered once the call may go: what the room said up to the turn's own message, as the
    // room holds it now. The tool's runtime keeps its own conversation.
    std::vector<ContextMessage> context;
    if (cfg.context.any() && invocation_.gatewayPool.get(cfg.host)) {
      context = recent_.contextFor(message.room, turn.posted, cfg.name, cfg.context);
    }
    reply = co_await callAgent(invocation_, cfg, message.text, message.user, turn.direct, message.imageUrl,
                               showPartial, std::move(context));
  } catch (const std::exception& e) {
    // Shown like any failed invocation, so that the page's indicator is cleared by the reply.
    reply = base::failure(e.what());
  }
  // A stopped turn has been ended by the stop, its indicator with it, and its invocation was
  // abandoned: whatever came back goes nowhere.
  std::unique_lock lock(state.mu);
  if (state.stopped) co_return;
  state.over = true;
  // The agent is done here before its answer shows: a page then never sees the answer while the
  // agent still looks at work.
  if (std::exchange(state.atWork, false)) room_.agentTurnEnded(state.agentName, state.chain->room);
  const bool failed = !reply->ok();
  if (failed) base::Metrics::add(base::metrics().agentTurnsFailed);
  std::string text = failed ? "[error: " + reply->error().message + "]" : std::move(**reply);
  if (isSilence(text)) {
    if (state.indicatorShown || state.partialShown) room_.broadcast(indicator(cfg.name, "thinking-done", message.room));
    co_return;
  }

  chat::Message posted;
  posted.timestamp = base::timestampNow();
  posted.user = cfg.name;
  posted.text = std::move(text);
  posted.room = message.room;
  // An error is shown, not handed on: when an agent's road is down, every agent asked about
  // the error fails again, and each failure would relay to two more, without end.
  // The road of Hub::post: the room, then the agents, here this dispatcher itself.
  room_.publish(posted);
  handOff(posted, failed ? chat::Handoff::nowhere()
                         : chat::Handoff::relayFrom(std::move(turn.agentName), turn.depth, turn.chain));
  lock.unlock();
  if (notifyOwner_ && mentionsOwner(posted.text, loweredOwner_)) notifyOwner_(cfg.name, posted.text);
}

}  // namespace palaverly::agents
