#include "server/startup.hpp"

#include <signal.h>

#include <algorithm>
#include <thread>

#include "base/process_log.hpp"
#include "chat/hub.hpp"
#include "net/http_server.hpp"
#include "net/router.hpp"
#include "server/routes.hpp"
#include "server/settings.hpp"

namespace palaverly::server {

void run() {
  // A page that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  Settings settings = readSettings();
  auto hub = chat::NewHub();

  net::Router router;
  registerRoutes(router, *hub);

  base::logLine("palaverly listening on :" + settings.port);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string failure = net::serveHttp(settings.port, router, threads);
  base::logFatal(failure);
}

}  // namespace palaverly::server
