#include "server/startup.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "agents/dispatch.hpp"
#include "agents/gateway_pool.hpp"
#include "agents/registry.hpp"
#include "base/pages_memory.hpp"
#include "base/process_log.hpp"
#include "chat/hub.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/router.hpp"
#include "routes/route_table.hpp"
#include "server/agent_setup.hpp"
#include "server/keep_alive.hpp"
#include "server/log_rotation.hpp"
#include "server/memory_return.hpp"
#include "server/pad_saving.hpp"
#include "server/people_files.hpp"
#include "server/settings.hpp"
#include "server/shutdown.hpp"
#include "server/ticker.hpp"
#include "server/users_file_watch.hpp"
#include "services/notification.hpp"
#include "services/pad.hpp"
#include "services/pad_file.hpp"

namespace palaverly::server {
namespace {

// Searches that may wait for a scan thread; each holds only its query meanwhile.
constexpr std::size_t kWaitingLogScans = 64;
// Logins and first uses of a person's bearer key that may wait for a key check.
constexpr std::size_t kWaitingKeyChecks = 16;

// The bounds of the stop's parts after the pages: each ends at once unless a request or a
// turn is under way, and the stop as a whole stays within the README's promise.
constexpr std::chrono::milliseconds kConnectionsBound{300};
constexpr std::chrono::milliseconds kTimerBound{200};
constexpr std::chrono::milliseconds kTurnsBound{800};
constexpr std::chrono::milliseconds kNotificationsBound{200};
constexpr std::chrono::milliseconds kPadWriteBound{1000};

// An io_context whose queued handlers and tasks can be destroyed before the objects they refer
// to: run()'s locals go in the reverse order of their making, the io_context among the first
// made and so the last to go.
class EventLoop : public boost::asio::io_context {
 public:
  using io_context::io_context;
  // Once no thread runs it: what a part left past its bound (a connection's task inside its
  // handler, a turn that did not end) is destroyed now, its destructors with it.
  void destroyPending() { shutdown(); }
};

// A stop step with nothing to wait for.
boost::asio::awaitable<bool> doneAt(std::function<void()> step) {
  step();
  co_return true;
}

boost::asio::awaitable<bool> stopListening(net::HttpServer& server, chat::Hub& hub) {
  const auto deadline = std::chrono::steady_clock::now() + kStopDrain;
  server.stopAccepting();
  // Not written inside the co_await: see base::WorkPool::run.
  auto closing = closeEveryPage(hub, deadline);
  const bool pagesLeft = co_await std::move(closing);
  if (!pagesLeft) base::logLine("stop: pages still open after the drain were closed");
  auto stopping = server.stop(kConnectionsBound);
  co_return co_await std::move(stopping);
}

}  // namespace

// One function on purpose, long as it is: the order of construction is the order of the stop,
// read from top to bottom and then back.
int run() {
  // A page that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  mapLargeBlocksAlways();
  Settings settings = readSettings();
  // One thread per core this process may run on: threads beyond that only contend.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) threads = std::max(1, CPU_COUNT(&allowed));
  EventLoop ioc(static_cast<int>(threads));
  // Each part that owns threads, sockets or tasks adds its stop here once it is made.
  StopSteps stops;

  // The registry, the gateway pool and the system prompt exist before anything else.
  auto agentSetup = setUpAgents(settings);
  if (!agentSetup) base::logFatal(agentSetup.error().message);
  const agents::AgentRegistry& agentRegistry = agentSetup->registry;
  agents::GatewayPool gatewayPool(net::fetch, settings.gatewayTimeout);
  const std::string systemPrompt = agents::composeSystemPrompt(agentRegistry, settings.owner);
  for (const auto& [host, gateway] : agentSetup->gateways) gatewayPool.registerGateway(host, gateway);
  reportUnreachableAgents(*agentSetup, settings.toolPath);

  // Before the room, whose blocks it counts.
  base::PagesMemory pagesMemory(settings.pagesMemory);
  auto chatLog = chat::ChatLogFile::open("chat.log");
  if (!chatLog) base::logFatal(chatLog.error().message);
  chat::RoomSettings roomSettings;
  roomSettings.agentKeys = agentRegistry.keys();
  // A batch is handed out by a handler of its own, queued behind the reads of the same pass of
  // the loop: a page is then written once for every message read in that pass, not once each.
  // The pages are in one shard per thread, each shard written by a handler of its own.
  // The handler goes round the loop once more before it runs: the reads that completed while
  // the last batch was being written are then taken from the reactor first, and join this
  // batch. Without that a batch holds what arrived before the last write ended, about half of
  // what a round trip of the pages brings.
  roomSettings.batchRunner = [&ioc](std::function<void()> handOut) {
    boost::asio::post(ioc, [&ioc, handOut = std::move(handOut)]() mutable {
      boost::asio::post(ioc, std::move(handOut));
    });
  };
  roomSettings.shards = threads;
  // Presence and typing wait a moment for each other: a burst of joins after a restart, each
  // told to every page, is then a few writes a page.
  roomSettings.delayedRunner = [&ioc](std::function<void()> handOut) {
    auto timer = std::make_shared<boost::asio::steady_timer>(ioc, chat::kPresenceGathering);
    timer->async_wait([timer, handOut = std::move(handOut)](boost::system::error_code) { handOut(); });
  };
  // The room, the dispatcher and the hub in that order: the dispatcher posts into the room, and
  // the hub hands what pages and scripts post to the dispatcher (chat/room.hpp says why).
  chat::Room room(std::move(*chatLog), pagesMemory, std::move(roomSettings));
  // The last step: no append starts after it, and the one under way has ended.
  stops.add("chat log", [&room] { return doneAt([&room] { room.stopLogging(); }); });

  agents::InvocationSettings invocation{gatewayPool, systemPrompt, settings.toolPath};
  agents::Dispatcher::OwnerNotifier notifyOwner;
  std::shared_ptr<const services::OwnerNotifier> notifier;
  if (!settings.notifyUrl.empty()) {
    notifier = std::make_shared<const services::OwnerNotifier>(
        ioc.get_executor(),
        services::NotificationSettings{settings.notifyUrl, settings.notifyToken, settings.chatUrl}, net::fetch);
    notifyOwner = [notifier](std::string from, std::string text) {
      notifier->notifyOwner(std::move(from), std::move(text));
    };
    stops.add("owner notifications", [notifier] { return notifier->stop(kNotificationsBound); });
  }
  // Agent turns run on threads of their own: a burst of thousands of turns then queues there,
  // not in front of the pages' reads and writes, which would wait behind every turn's start.
  const unsigned agentThreads = std::max(1u, threads / 4);
  EventLoop agentIoc(static_cast<int>(agentThreads));
  auto agentWork = boost::asio::make_work_guard(agentIoc);
  std::vector<std::thread> agentPool;
  for (unsigned i = 0; i < agentThreads; ++i) agentPool.emplace_back([&agentIoc] { agentIoc.run(); });
  // The turns and the pad's writes have ended by now: what else is queued there (a trim of the
  // heaps) may go.
  stops.add("agent threads", [&agentIoc, &agentWork, &agentPool] {
    return doneAt([&agentIoc, &agentWork, &agentPool] {
      agentWork.reset();
      agentIoc.stop();
      for (auto& thread : agentPool) thread.join();
      agentPool.clear();
    });
  });
  agents::Dispatcher dispatcher(room, agentRegistry, invocation, settings.owner, notifyOwner,
                                agentIoc.get_executor(), {settings.chainTurns, settings.agentCalls});
  stops.add("agent turns", [&dispatcher] { return dispatcher.close(kTurnsBound); });
  chat::Hub hub(room, dispatcher);
  services::Pad pad(hub, {settings.padEntries, settings.padBytes});
  if (const std::size_t leftOut = pad.restore(services::loadPadFile(services::kPadFileName)); leftOut != 0) {
    base::logLine(std::string(services::kPadFileName) + ": " + std::to_string(leftOut) +
                  " entries left out, past the pad's limits");
  }
  PadSaving padSaving(agentIoc.get_executor(), pad, services::kPadFileName);
  stops.add("pad file", [&padSaving] { return padSaving.stop(kPadWriteBound); });

  // Searches scan the chat log on threads of their own, a few at a time: each is bounded to
  // one stretch of the log, and a burst beyond what waits here is answered 503 at once.
  base::WorkPool logScans(std::clamp(threads / 4, 1u, 4u), kWaitingLogScans);
  stops.add("searches", [&logScans] { return doneAt([&logScans] { logScans.stop(); }); });

  auto trustedProxies = net::TrustedProxies::parse(settings.trustedProxies);
  if (!trustedProxies) base::logFatal("PALAVERLY_TRUSTED_PROXIES: " + trustedProxies.error().message);
  // The names the room is reached by: the public one that the proxy passes on is the chat URL's.
  auto knownHosts = net::KnownHosts::ofThisMachine();
  if (auto listed = knownHosts.addList(settings.allowedHosts); !listed) {
    base::logFatal("PALAVERLY_ALLOWED_HOSTS: " + listed.error().message);
  }
  if (auto chatHost = knownHosts.addHostOf(settings.chatUrl); !chatHost) {
    base::logLine("PALAVERLY_CHAT_URL: " + chatHost.error().message +
                  "; the room is known only by this machine's names and PALAVERLY_ALLOWED_HOSTS");
  }
  PeopleFiles peopleFiles = openPeopleFiles(settings, agentRegistry);
  services::People& people = *peopleFiles.people;
  // People's keys are checked with a memory-hard hash (some 64 MiB and a tenth of a second
  // each): two at a time off the pages' threads, and a burst past the queue answered 503.
  base::WorkPool keyChecks(2, kWaitingKeyChecks);
  stops.add("key checks", [&keyChecks] { return doneAt([&keyChecks] { keyChecks.stop(); }); });
  routes::Access access(settings.accessKey, people, *peopleFiles.ended, peopleFiles.secret, keyChecks);
  net::Router router;
  services::Uploads uploads("uploads", settings.uploadsBytes);
  routes::registerRoutes(router, {hub, pad, agentRegistry, dispatcher, logScans, access, people, uploads});

  // Before the listener, so that a signal once the server is reachable never ends it.
  LogRotation logRotation(ioc, hub, people);
  stops.add("log rotation", [&logRotation] { return logRotation.stop(kTimerBound); });
  if (std::shared_ptr<Ticker> usersWatch = watchUsersFile(ioc, people)) {
    stops.add("users file watch", [usersWatch] { return usersWatch->stop(kTimerBound); });
  }
  std::shared_ptr<Ticker> keepAlive = startKeepAlive(ioc, hub, settings.pingInterval);
  stops.add("keep-alive", [keepAlive] { return keepAlive->stop(kTimerBound); });
  net::RequestMemory requestMemory(settings.requestMemory);
  std::shared_ptr<Ticker> memoryReturn =
      returnMemoryAfterBursts(ioc, agentIoc.get_executor(), pagesMemory, requestMemory);
  stops.add("memory return", [memoryReturn] { return memoryReturn->stop(kTimerBound); });
  const StopOnSignal stopOnSignal(ioc, stops);

  base::logLine("palaverly listening on :" + settings.port);
  auto listener =
      net::HttpServer::listen(ioc, settings.port, router,
                              {settings.headerTimeout, settings.requestMemory, &pagesMemory, &requestMemory,
                               std::move(*trustedProxies), std::move(knownHosts)});
  if (!listener) base::logFatal(listener.error().message);
  net::HttpServer& server = **listener;
  // The first step of the stop: nobody new gets in, the pages are closed and given the drain
  // to go, and then the requests still open.
  stops.add("listener", [&server, &hub] { return stopListening(server, hub); });
  const auto served = server.run(threads);
  // A listener that failed for good stopped the io_context with the parts still at work.
  if (!served) base::logFatal(served.error().message);

  // Every thread of the pages has returned; the agents' were joined by the stop.
  ioc.destroyPending();
  agentIoc.destroyPending();
  return 0;
}

}  // namespace palaverly::server
