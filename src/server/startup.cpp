#include "server/startup.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "agents/dispatch.hpp"
#include "agents/gateway_pool.hpp"
#include "agents/registry.hpp"
#include "base/process_log.hpp"
#include "chat/hub.hpp"
#include "net/http_server.hpp"
#include "net/router.hpp"
#include "server/routes.hpp"
#include "server/settings.hpp"
#include "services/notification.hpp"

namespace palaverly::server {

void run() {
  // A page that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  Settings settings = readSettings();
  // One thread per core this process may run on: threads beyond that only contend.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) threads = std::max(1, CPU_COUNT(&allowed));
  boost::asio::io_context ioc(static_cast<int>(threads));

  // The registry, the gateway pool and the system prompt exist before anything else.
  const agents::AgentRegistry agentRegistry(settings.firstHost, settings.secondHost);
  agents::GatewayPool gatewayPool(settings.gatewayTimeout);
  const std::string systemPrompt = agents::composeSystemPrompt(agentRegistry);

  // A machine without a gateway reaches its agents through the command-line tool.
  if (!settings.firstGateway.url.empty()) {
    gatewayPool.Register(settings.firstHost, {settings.firstGateway.url, settings.firstGateway.token});
  }
  if (!settings.secondGateway.url.empty()) {
    gatewayPool.Register(settings.secondHost, {settings.secondGateway.url, settings.secondGateway.token});
  }

  auto hub = chat::NewHub();
  agents::InvocationSettings invocation{&gatewayPool, systemPrompt, settings.toolPath};
  agents::Dispatcher::OwnerNotifier notifyOwner;
  if (!settings.notifyURL.empty()) {
    services::NotificationSettings notification{settings.notifyURL, settings.notifyToken, settings.chatURL};
    notifyOwner = [notification, executor = ioc.get_executor()](std::string from, std::string text) {
      services::notifyOrvik(executor, notification, std::move(from), std::move(text));
    };
  }
  agents::Dispatcher dispatcher(*hub, agentRegistry, invocation, notifyOwner, ioc.get_executor());
  hub->setAgentDispatch(&dispatcher);

  net::Router router;
  registerRoutes(router, *hub, agentRegistry);

  base::logLine("palaverly listening on :" + settings.port);
  std::string failure = net::serveHttp(ioc, settings.port, router, threads);
  base::logFatal(failure);
}

}  // namespace palaverly::server
