/*
 * Builds everything the route table needs from real parts, then passes each test request through
 * the router and hands back the exchange that holds the answer. The constructor makes the parts in
 * dependency order and registers the routes last. State lasts as long as the fixture, so one
 * request can read what an earlier one wrote, and wrong keys add up across requests. A shared
 * check pins the form of error answers.
 */
#pragma once
// The server's route table over a real room in a temporary directory, without a socket: what
// the handlers answer is read from the response they fill in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "agents/dispatch.hpp"
#include "agents/gateway_pool.hpp"
#include "agents/registry.hpp"
#include "base/work_pool.hpp"
#include "chat/hub.hpp"
#include "chat/room.hpp"
#include "net/router.hpp"
#include "routes/access.hpp"
#include "support/fake_exchange.hpp"
#include "routes/route_table.hpp"
#include "services/ended_sessions.hpp"
#include "services/pad.hpp"
#include "services/people.hpp"
#include "services/upload.hpp"

namespace palaverly::testing {

// Tests fill this with designated initializers, which must follow the order of these fields.
struct RoomSettings {
  std::string accessKey;  // empty: the open room
  services::PadLimits padLimits{};
  // In bytes: with 40, a 21-byte image is stored and a further one of 47 bytes is answered 507.
  // The default 0 still lets an upload through.
  std::uint64_t uploadsQuota = 0;
};

class Room {
 public:
  explicit Room(RoomSettings settings = {}) : settings_(std::move(settings)) {
    // mkdtemp writes the unique name over the six X's in place, so it needs a mutable buffer, and
    // the pattern is the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "palaverly-routes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "uploads");
    // The room, the dispatcher and the hub in the server's order.
    auto opened = chat::openRoom((dir_ / "chat.log").string(), {.agentKeys = agents.keys()});
    if (!opened) throw std::runtime_error(opened.error().message);
    room = std::move(*opened);
    dispatcher = std::make_unique<agents::Dispatcher>(
        *room, agents, agents::InvocationSettings{gateways, "", "/nonexistent-tool"}, "", nullptr, ioc.get_executor());
    hub = std::make_unique<chat::Hub>(*room, *dispatcher);
    pad = std::make_unique<services::Pad>(*hub, settings_.padLimits);
    auto endedOpened = services::EndedSessions::open({}, 0);
    if (!endedOpened) throw std::runtime_error(endedOpened.error().message);
    ended = std::move(*endedOpened);
    access = std::make_unique<routes::Access>(settings_.accessKey, people, *ended, services::TokenSecret{}, keyChecks);
    uploads = std::make_unique<services::Uploads>((dir_ / "uploads").string(), settings_.uploadsQuota);
    // Every pointer is dereferenced here, so this must come after all the parts are made.
    routes::registerRoutes(router, {*hub, *pad, agents, *dispatcher, logScans, *access, people, *uploads});
  }
  ~Room() {
    // The error_code overload reports failure without throwing a filesystem error; an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs the request through the route table as the connection would, and gives the exchange.
  std::unique_ptr<FakeExchange> answer(net::HttpRequest request) {
    auto exchange = std::make_unique<FakeExchange>(std::move(request));
    runRoute(router, *exchange, ioc);
    return exchange;
  }
  std::unique_ptr<FakeExchange> answer(std::string method, std::string target, std::string body = {}) {
    return answer(makeRequest(std::move(method), std::move(target), std::move(body)));
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  RoomSettings settings_;
  std::filesystem::path dir_;

 public:
  // Members are destroyed in reverse order, so the io_context, agents and gateways outlive the
  // dispatcher built on them, and the router goes first.
  boost::asio::io_context ioc;
  agents::AgentRegistry agents{"127.0.0.1:1", "127.0.0.1:1"};
  agents::GatewayPool gateways{nullptr};
  std::unique_ptr<chat::Room> room;
  std::unique_ptr<agents::Dispatcher> dispatcher;
  std::unique_ptr<chat::Hub> hub;
  std::unique_ptr<services::Pad> pad;
  base::WorkPool logScans{1, 1};
  services::People people;  // no users file
  std::unique_ptr<services::EndedSessions> ended;
  base::WorkPool keyChecks{1, 1};
  std::unique_ptr<routes::Access> access;
  std::unique_ptr<services::Uploads> uploads;
  net::Router router;
};

// The error form every refusal takes, whatever route made it.
inline void expectErrorForm(const net::HttpResponse& response, unsigned status, std::string_view text) {
  EXPECT_EQ(response.status, status);
  // Callers pass the text without its line break: "bad json" expects the body "bad json\n".
  EXPECT_EQ(response.body, std::string(text) + "\n");
  EXPECT_EQ(response.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(response.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
  // Catches a handler's earlier JSON type left standing beside the error's text/plain.
  EXPECT_EQ(response.headers.values("Content-Type").size(), 1u);
}

}  // namespace palaverly::testing
