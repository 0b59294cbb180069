#pragma once
#include "chat/hub.hpp"
#include "net/router.hpp"

namespace palaverly::server {

// The route table, in its order. The hub outlives the router.
void registerRoutes(net::Router& router, chat::Hub& hub);

}  // namespace palaverly::server
