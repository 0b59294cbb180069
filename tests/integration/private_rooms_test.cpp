// People's direct rooms stay theirs: no frame of one reaches another person's page, not even an
// agent's indicator; the history, /api/history and /api/search leave them out for others; and
// a stop reaches only the rooms its sender may stop.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/user_commands.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSharedKey = "shared-key-of-the-scripts-0123456789";

class PrivateRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.environment = {{"PALAVERLY_ACCESS_KEY", kSharedKey}};
    server = std::make_unique<ServerProcess>(options);
    for (const char* name : {"alice", "bob"}) {
      RunResult added = userCommand(server->dir(), {"user", "add", name});
      ASSERT_EQ(added.exitCode, 0) << added.log;
      keys[name] = keyOf(added);
    }
    ASSERT_TRUE(server->start());
  }

  HeaderList as(const std::string& name) { return {{"Authorization", "Bearer " + keys[name]}}; }
  HeaderList shared() { return {{"Authorization", "Bearer " + kSharedKey}}; }
  HttpReply get(const std::string& target, const HeaderList& headers) {
    return httpRequest(server->port(), "GET", target, "", headers);
  }
  HttpReply stop(const std::string& body, const HeaderList& headers) {
    return httpRequest(server->port(), "POST", "/api/stop", body, headers);
  }

  std::unique_ptr<ServerProcess> server;
  std::map<std::string, std::string> keys;
};

TEST_F(PrivateRooms, NoFrameOfAnotherPersonsDirectRoomReachesAPage) {
  auto alice = WsClient::connect(server->port(), "/ws", as("alice"));
  auto bob = WsClient::connect(server->port(), "/ws", as("bob"));
  ASSERT_TRUE(alice && bob);
  // The tool answers nothing here: Zarel's turn shows its indicator and ends it.
  ASSERT_TRUE(alice->sendText(R"({"text":"my bank PIN is 4321","room":"dm:alice-zarel"})"));
  const auto aliceSaw = alice->readUntilQuiet(500ms);
  ASSERT_EQ(aliceSaw.size(), 3u);
  EXPECT_NE(aliceSaw[1].find(R"("room":"dm:alice-zarel","kind":"thinking")"), std::string::npos) << aliceSaw[1];
  ASSERT_TRUE(bob->sendText(R"({"text":"hello all"})"));
  const auto bobSaw = bob->readUntilQuiet(500ms);
  ASSERT_EQ(bobSaw.size(), 1u) << "bob saw a frame of alice's room";
  EXPECT_NE(bobSaw[0].find("hello all"), std::string::npos);

  // After the fact: a joining page, the history and the search.
  auto bobLater = WsClient::connect(server->port(), "/ws", as("bob"));
  const auto history = bobLater->readUntilQuiet(300ms);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(get("/api/history", as("bob")).body.find("PIN"), std::string::npos);
  EXPECT_EQ(get("/api/search?q=PIN", as("bob")).body, "{\"messages\":[],\"next\":null}\n");
  // A claimed name is no person's: neither bob's key nor the shared key reads as alice.
  EXPECT_EQ(get("/api/search?q=PIN&user=alice", as("bob")).body.find("4321"), std::string::npos);
  EXPECT_EQ(get("/api/search?q=PIN&user=alice", shared()).body.find("4321"), std::string::npos);
  EXPECT_NE(get("/api/search?q=PIN", as("alice")).body.find("4321"), std::string::npos);
  EXPECT_NE(get("/api/history", as("alice")).body.find("\"room\":\"dm:alice-zarel\""), std::string::npos);
}

struct StopCase {
  const char* name;
  const char* who;  // a person, or "shared" for the access key
  std::string body;
  int status;
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopScope : public PrivateRooms, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopScope, APersonStopsTheGroupAndTheirOwnRoomsOnly) {
  const auto& c = GetParam();
  const HttpReply reply = stop(c.body, std::string(c.who) == "shared" ? shared() : as(c.who));
  EXPECT_EQ(reply.status, c.status) << reply.describe();
  if (c.status == 200) {
    EXPECT_EQ(reply.body, "{\"status\":\"ok\",\"stopped\":0}\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, StopScope,
    ::testing::Values(StopCase{"TheGroup", "bob", R"({"room":"group"})", 200},
                      StopCase{"TheirOwnRoom", "alice", R"({"room":"dm:alice-zarel"})", 200},
                      StopCase{"TheirOwnRoomInAnyLetterCase", "alice", R"({"room":"dm:Alice-zarel"})", 200},
                      StopCase{"AnotherPersonsRoom", "bob", R"({"room":"dm:alice-zarel"})", 403},
                      StopCase{"AnotherPersonsRoomByAClaimedName", "bob", R"({"by":"alice","room":"dm:alice-zarel"})",
                               403},
                      StopCase{"EveryRoomByAPerson", "bob", "", 403},
                      StopCase{"EveryRoomByTheAccessKey", "shared", "", 200},
                      StopCase{"ARoomByTheAccessKey", "shared", R"({"room":"dm:alice-zarel"})", 200},
                      StopCase{"ARoomThatBreaksTheRule", "bob", "{\"room\":\"a\\nb\"}", 400}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palaverly::testing
