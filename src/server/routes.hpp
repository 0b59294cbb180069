#pragma once
#include "agents/registry.hpp"
#include "chat/hub.hpp"
#include "net/router.hpp"

namespace palaverly::server {

// The route table, in its order. The hub and the registry outlive the router.
void registerRoutes(net::Router& router, chat::Hub& hub, const agents::AgentRegistry& agents);

}  // namespace palaverly::server
