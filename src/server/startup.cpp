#include "server/startup.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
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

}  // namespace

void run() {
  // A page that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  mapLargeBlocksAlways();
  Settings settings = readSettings();
  // One thread per core this process may run on: threads beyond that only contend.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) threads = std::max(1, CPU_COUNT(&allowed));
  boost::asio::io_context ioc(static_cast<int>(threads));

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

  agents::InvocationSettings invocation{gatewayPool, systemPrompt, settings.toolPath};
  agents::Dispatcher::OwnerNotifier notifyOwner;
  if (!settings.notifyUrl.empty()) {
    auto notifier = std::make_shared<const services::OwnerNotifier>(
        ioc.get_executor(),
        services::NotificationSettings{settings.notifyUrl, settings.notifyToken, settings.chatUrl}, net::fetch);
    notifyOwner = [notifier](std::string from, std::string text) {
      notifier->notifyOwner(std::move(from), std::move(text));
    };
  }
  // Agent turns run on threads of their own: a burst of thousands of turns then queues there,
  // not in front of the pages' reads and writes, which would wait behind every turn's start.
  const unsigned agentThreads = std::max(1u, threads / 4);
  boost::asio::io_context agentIoc(static_cast<int>(agentThreads));
  auto agentWork = boost::asio::make_work_guard(agentIoc);
  std::vector<std::thread> agentPool;
  for (unsigned i = 0; i < agentThreads; ++i) agentPool.emplace_back([&agentIoc] { agentIoc.run(); });
  agents::Dispatcher dispatcher(room, agentRegistry, invocation, settings.owner, notifyOwner,
                                agentIoc.get_executor(), {settings.chainTurns, settings.agentCalls});
  chat::Hub hub(room, dispatcher);
  services::Pad pad(hub, {settings.padEntries, settings.padBytes});
  if (const std::size_t leftOut = pad.restore(services::loadPadFile(services::kPadFileName)); leftOut != 0) {
    base::logLine(std::string(services::kPadFileName) + ": " + std::to_string(leftOut) +
                  " entries left out, past the pad's limits");
  }
  PadSaving padSaving(agentIoc.get_executor(), pad, services::kPadFileName);

  // Searches scan the chat log on threads of their own, a few at a time: each is bounded to
  // one stretch of the log, and a burst beyond what waits here is answered 503 at once.
  base::WorkPool logScans(std::clamp(threads / 4, 1u, 4u), kWaitingLogScans);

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
  routes::Access access(settings.accessKey, people, *peopleFiles.ended, peopleFiles.secret, keyChecks);
  net::Router router;
  services::Uploads uploads("uploads", settings.uploadsBytes);
  routes::registerRoutes(router, {hub, pad, agentRegistry, dispatcher, logScans, access, people, uploads});

  // Before the listener, so that a signal once the server is reachable never ends it.
  const LogRotation logRotation(ioc, hub, people);
  watchUsersFile(ioc, people);
  startKeepAlive(ioc, hub, settings.pingInterval);
  net::RequestMemory requestMemory(settings.requestMemory);
  returnMemoryAfterBursts(ioc, agentIoc.get_executor(), pagesMemory, requestMemory);
  stopCleanlyOnSignal(ioc, hub, [&padSaving] { padSaving.flush(); });

  base::logLine("palaverly listening on :" + settings.port);
  std::string failure =
      net::serveHttp(ioc, settings.port, router, threads,
                     {settings.headerTimeout, settings.requestMemory, &pagesMemory, &requestMemory,
                      std::move(*trustedProxies), std::move(knownHosts)});
  // Ends the process, agent threads and all.
  base::logFatal(failure);
}

}  // namespace palaverly::server
