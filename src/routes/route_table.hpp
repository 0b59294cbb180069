#pragma once
// The HTTP face of the server: the route table, and beside it one handler per route
// (handlers.hpp), each of which decodes the request, calls the domain and encodes the answer.
#include "agents/dispatch.hpp"
#include "agents/registry.hpp"
#include "base/work_pool.hpp"
#include "chat/hub.hpp"
#include "net/router.hpp"
#include "routes/access.hpp"
#include "services/pad.hpp"
#include "services/people.hpp"
#include "services/upload.hpp"

namespace palaverly::routes {

// What the handlers work on; everything outlives the router.
struct Application {
  chat::Hub& hub;
  services::Pad& pad;
  const agents::AgentRegistry& agents;
  agents::Dispatcher& dispatcher;
  base::WorkPool& logScans;  // the searches' scans of the chat log
  Access& access;  // with a key or people, every route but the page, /healthz and the login's is behind it
  services::People& people;  // the users file's; inactive without one
  services::Uploads& uploads;
};

// The route table, in its order.
void registerRoutes(net::Router& router, const Application& app);

}  // namespace palaverly::routes
