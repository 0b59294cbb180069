// What an agent on a plain model server is told of the room: the conversation before its prompt,
// as each chat-completions request carries it, for the agents with a model of their own.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kDirect = " \xE2\x80\x94 reply inline, do not use the message tool]\n";

FakeAnswer completion(std::string_view content) {
  json::object message{{"role", "assistant"}, {"content", content}};
  json::object body{{"choices", json::array{json::object{{"message", message}}}}};
  return respond(200, json::serialize(body), {{"Content-Type", "application/json"}});
}

// A request's messages as role and content; the prompt's is the last.
using Messages = std::vector<std::pair<std::string, std::string>>;

Messages messagesOf(const RecordedRequest& request) {
  Messages messages;
  const json::value body = json::parse(request.body);
  for (const auto& message : body.at("messages").as_array()) {
    const json::value& content = message.at("content");
    messages.emplace_back(std::string(message.at("role").as_string()),
                          content.is_string() ? std::string(content.as_string())
                                              : std::string(content.at(0).at("text").as_string()));
  }
  return messages;
}

std::string modelOf(const RecordedRequest& request) {
  return std::string(json::parse(request.body).at("model").as_string());
}

// The context of a request: its messages but the prompt's.
Messages contextOf(const RecordedRequest& request) {
  Messages messages = messagesOf(request);
  messages.pop_back();
  return messages;
}

// The requests whose prompt ends with `text`, in the order they came.
std::vector<RecordedRequest> asked(const FakeHttpServer& gateway, std::string_view text) {
  std::vector<RecordedRequest> found;
  for (auto& request : gateway.requests()) {
    if (messagesOf(request).back().second.ends_with(text)) found.push_back(request);
  }
  return found;
}

// Zarel and Ovet on the first gateway with models of their own; Ulvo on the second, on the agent
// runtime (no model). Each answers what `answers` gives for the prompt's last line, else "_skip".
class AgentContext : public ::testing::Test {
 protected:
  void start(Environment extra = {}) {
    ServerOptions options;
    options.environment = gatewayEnvironment(first.url(), "t1", second.url(), "t2");
    options.environment["PALAVERLY_MODEL_ZAREL"] = "zarel-model";
    options.environment["PALAVERLY_MODEL_OVET"] = "ovet-model";
    for (auto& [name, value] : extra) options.environment[name] = value;
    auto handler = [this](const RecordedRequest& request) {
      const std::string prompt = messagesOf(request).back().second;
      const std::string key = modelOf(request) + ":" + prompt.substr(prompt.rfind('\n') + 1);
      auto found = answers.find(key);
      return completion(found == answers.end() ? "_skip" : found->second);
    };
    first.setHandler(handler);
    second.setHandler(handler);
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
    alice = WsClient::connect(server->port(), "/ws?user=alice");
    bob = WsClient::connect(server->port(), "/ws?user=bob");
    ASSERT_TRUE(alice && bob);
  }

  // Sends a frame and waits until the agents are done with it: relays included, which start
  // only once a reply is in.
  void say(WsClient& page, std::string_view frame) {
    ASSERT_TRUE(page.sendText(frame));
    std::size_t seen = SIZE_MAX;
    for (int round = 0; round < 50; ++round) {
      ASSERT_TRUE(first.waitUntilIdle(10s) && second.waitUntilIdle(10s));
      alice->readUntilQuiet(300ms);
      if (bob) bob->readUntilQuiet(1ms);
      const std::size_t count = first.requestCount() + second.requestCount();
      if (count == seen) return;
      seen = count;
    }
    FAIL() << "the agents never went quiet";
  }

  std::map<std::string, std::string> answers;  // "model:last line of the prompt" to reply
  FakeHttpServer first;
  FakeHttpServer second;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WsClient> alice;
  std::unique_ptr<WsClient> bob;
};

TEST_F(AgentContext, ADirectRoomRemembersItsEarlierTurns) {
  answers["zarel-model:name two primes"] = "2 and 3.";
  start();
  say(*alice, R"({"text":"name two primes","room":"dm:alice-zarel"})");
  say(*alice, R"({"text":"and the second one?","room":"dm:alice-zarel"})");
  auto first = asked(this->first, "name two primes");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(contextOf(first[0]).empty());
  auto second = asked(this->first, "and the second one?");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(messagesOf(second[0]), (Messages{{"user", "[palaverly from alice]\nname two primes"},
                                              {"assistant", "2 and 3."},
                                              {"user", "[palaverly from alice" + kDirect + "and the second one?"}}));
}

// In the group an agent hears everyone: people, the other agents (also on the relay), its own
// replies as its own; never another room, never an error reply, and a runtime agent nothing.
TEST_F(AgentContext, TheGroupsSpeakersAndNothingOfOtherRooms) {
  answers["ovet-model:plan for friday?"] = "Lunch at noon.";
  answers["zarel-model:Zarel, and you?"] = "Count me in.";
  start();
  say(*bob, R"({"text":"my secret","room":"dm:bob-zarel"})");
  say(*alice, R"({"text":"plan for friday?"})");
  // Ulvo's gateway fails: its error is shown, and is nobody's context.
  second.setHandler([](const RecordedRequest&) { return respond(500, "down"); });
  say(*bob, R"({"text":"Ulvo, there?"})");
  say(*bob, R"({"text":"Zarel, and you?"})");

  const Messages groupSoFar = {{"user", "[group message from alice]\nplan for friday?"},
                               {"user", "[group message from Ovet]\nLunch at noon."},
                               {"user", "[group message from bob]\nUlvo, there?"}};
  auto zarel = asked(first, "Zarel, and you?");
  ASSERT_EQ(zarel.size(), 1u);
  EXPECT_EQ(contextOf(zarel[0]), groupSoFar);
  // The relay of Ovet's reply to Zarel: what came before the reply.
  auto relayed = asked(first, "\nLunch at noon.");
  ASSERT_EQ(relayed.size(), 1u);  // Zarel's; Ulvo's went to the second gateway
  EXPECT_EQ(contextOf(relayed[0]), (Messages{{"user", "[group message from alice]\nplan for friday?"}}));
  // Zarel's reply relayed to Ovet: Ovet's own reply is an assistant message.
  auto toOvet = asked(first, "\nCount me in.");
  ASSERT_EQ(toOvet.size(), 1u);
  EXPECT_EQ(modelOf(toOvet[0]), "ovet-model");
  Messages expected = groupSoFar;
  expected[1] = {"assistant", "Lunch at noon."};
  expected.emplace_back("user", "[group message from bob]\nZarel, and you?");
  EXPECT_EQ(contextOf(toOvet[0]), expected);
  // Ulvo is on the runtime: every request the one message of today.
  for (const auto& request : second.requests()) EXPECT_EQ(messagesOf(request).size(), 1u) << request.body;
  // bob's direct room is his and Zarel's alone: only its own turn heard of it.
  for (const auto& request : first.requests()) {
    if (messagesOf(request).back().second.ends_with("my secret")) continue;
    EXPECT_EQ(request.body.find("my secret"), std::string::npos) << request.body;
  }
}

TEST_F(AgentContext, BoundedByTheSettings) {
  start({{"PALAVERLY_CONTEXT_MESSAGES", "2"}});
  for (const char* text : {"one", "two", "three"}) say(*alice, std::string(R"({"text":")") + text + R"(","room":"dm:alice-zarel"})");
  say(*alice, R"({"text":"four","room":"dm:alice-zarel"})");
  auto four = asked(first, "four");
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(contextOf(four[0]), (Messages{{"user", "[palaverly from alice]\ntwo"}, {"user", "[palaverly from alice]\nthree"}}));
  // A bound given makes the runtime agent take context too.
  say(*alice, R"({"text":"hello","room":"dm:alice-ulvo"})");
  say(*alice, R"({"text":"again","room":"dm:alice-ulvo"})");
  auto again = asked(second, "again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(contextOf(again[0]), (Messages{{"user", "[palaverly from alice]\nhello"}}));

  start({{"PALAVERLY_CONTEXT_BYTES", "0"}});
  say(*alice, R"({"text":"five","room":"dm:alice-zarel"})");
  auto five = asked(first, "five");
  ASSERT_EQ(five.size(), 1u);
  EXPECT_TRUE(contextOf(five[0]).empty());
}

// Without a model or a bound, an agent is on the agent runtime, which keeps its own conversation:
// the request after a conversation is byte for byte the one of before.
TEST_F(AgentContext, AgentsOnTheRuntimeGetNoneAndTheRequestIsAsItWas) {
  answers["openclaw:main:name two primes"] = "2 and 3.";
  start({{"PALAVERLY_MODEL_ZAREL", std::nullopt}, {"PALAVERLY_MODEL_OVET", std::nullopt}});
  say(*alice, R"({"text":"name two primes","room":"dm:alice-zarel"})");
  say(*alice, R"({"text":"and the second one?","room":"dm:alice-zarel"})");
  auto second = asked(first, "and the second one?");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].body, "{\"messages\":[{\"content\":\"[palaverly from alice \xE2\x80\x94 reply inline, do not use the "
                            "message tool]\\nand the second one?\",\"role\":\"user\"}],\"model\":\"openclaw:main\","
                            "\"user\":\"main\"}");
}

// After a restart the conversation is read back from the log's end.
TEST_F(AgentContext, ARestartReadsTheConversationFromTheLog) {
  start();
  {
    std::ofstream log(server->dir() / "chat.log", std::ios::binary | std::ios::app);
    log << "[2025-01-31 09:05:07] [alice] [room: dm:alice-zarel] a list:\n - one\n - two\n"
           "[2025-01-31 09:05:09] [Zarel] [room: dm:alice-zarel] Noted.\n"
           "[2025-01-31 09:05:10] [carol] elsewhere\n";
  }
  ASSERT_TRUE(server->restart());
  alice = WsClient::connect(server->port(), "/ws?user=alice");
  bob.reset();
  ASSERT_TRUE(alice);
  alice->readUntilQuiet(300ms);
  say(*alice, R"({"text":"what was on it?","room":"dm:alice-zarel"})");
  auto request = asked(first, "what was on it?");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(contextOf(request[0]),
            (Messages{{"user", "[palaverly from alice]\na list:\n- one\n- two"}, {"assistant", "Noted."}}));
}

}  // namespace
}  // namespace palaverly::testing
