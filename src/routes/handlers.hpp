#pragma once
// One handler per route, each in the file named after it. A handler fills in the response or
// hands back the error, whose kind the router answers with its status; the methods a route
// answers are the route table's (route_table.cpp), so no handler looks at another method.
#include <boost/asio/awaitable.hpp>

#include "agents/dispatch.hpp"
#include "agents/registry.hpp"
#include "base/work_pool.hpp"
#include "chat/hub.hpp"
#include "net/http_exchange.hpp"
#include "net/router.hpp"
#include "routes/access.hpp"
#include "services/pad.hpp"
#include "services/upload.hpp"

namespace palaverly::routes {

// "/ws" (chat_socket_route.cpp): the handshake, then the page joins the room and its session
// is left to the connection's reads: this returns while the page stays until it leaves.
net::RouteAnswer handleChatSocket(chat::Hub& hub, const agents::AgentRegistry& agents, const services::People& people,
                                  net::HttpExchange& exchange);

// "/api/send" (send_route.cpp): a script posts a message, optionally addressed to one agent,
// under a name its key may post under (user_names.hpp).
net::RouteAnswer handleSend(chat::Hub& hub, const agents::AgentRegistry& agents, const Access& access,
                            net::HttpExchange& exchange);

// "/api/history" (history_route.cpp): the messages of the log's lines before or after a cursor.
net::RouteAnswer handleHistory(chat::Hub& hub, const services::People& people, net::HttpExchange& exchange);

// "/api/search" (search_route.cpp): the latest messages that contain a text, scanned on `scans`.
net::RouteAnswer handleSearch(chat::Hub& hub, const services::People& people, base::WorkPool& scans,
                              net::HttpExchange& exchange);

// "/api/upload" (upload_route.cpp): an image from a multipart form, answered with its URL.
net::RouteAnswer handleUpload(services::Uploads& uploads, net::HttpExchange& exchange);
// The upload route's body limit and its answer to a form past it.
net::RouteOptions uploadRouteOptions();

// "/api/pad" (pad_route.cpp): list, set and remove the shared pad's entries.
net::RouteAnswer handlePad(services::Pad& pad, net::HttpExchange& exchange);

// "/api/agents" (agents_route.cpp): the agent listing, for any method.
net::RouteAnswer handleAgentList(const agents::AgentRegistry& agents, net::HttpExchange& exchange);

// "/api/stop" (stop_route.cpp): ends every agent conversation that is running.
net::RouteAnswer handleStop(agents::Dispatcher& dispatcher, net::HttpExchange& exchange);

// "/healthz" (health_route.cpp): 200 "ok" while the room works, 503 with the reason otherwise.
net::RouteAnswer handleHealth(chat::Hub& hub, net::HttpExchange& exchange);

// What a scrape reads beside the process's counters.
struct MetricsSources {
  chat::Hub& hub;
  const agents::Dispatcher& dispatcher;
  const net::Router& router;  // its answers by route and status
};
// "/metrics" (metrics_route.cpp): the process's counters in the Prometheus text format.
net::RouteAnswer handleMetrics(MetricsSources sources, net::HttpExchange& exchange);

// "/api/login", "/api/logout" and "/api/me" (login_route.cpp): a session cookie for a person's
// name and key or for the access key, its end (or the end of all of that person's), and what
// the page needs to know to log in: whether there are people, whether a key is needed, and who
// the request's session is.
net::RouteAnswer handleLogin(Access& access, net::HttpExchange& exchange);
net::RouteAnswer handleLogout(Access& access, net::HttpExchange& exchange);
net::RouteAnswer handleMe(Access& access, net::HttpExchange& exchange);

// "/uploads/" and "/" (file_routes.cpp): the stored images, and the chat page for every other path.
net::RouteAnswer serveUploads(net::HttpExchange& exchange);
net::RouteAnswer servePage(net::HttpExchange& exchange);

}  // namespace palaverly::routes
