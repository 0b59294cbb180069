// Conversations among agents that would never end by themselves: the budget of turns one
// person's message may start, and the bound on agent calls running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string promptOf(const RecordedRequest& request) {
  json::value body = json::parse(request.body);
  return std::string(body.at("messages").at(0).at("content").as_string());
}

std::string modelOf(const RecordedRequest& request) {
  return std::string(json::parse(request.body).at("model").as_string());
}

FakeAnswer completion(std::string_view content, std::chrono::milliseconds delay = 0ms) {
  json::object message{{"role", "assistant"}, {"content", content}};
  json::object body{{"choices", json::array{json::object{{"message", message}}}}};
  FakeAnswer answer = respond(200, json::serialize(body), {{"Content-Type", "application/json"}});
  answer.delay = delay;
  return answer;
}

constexpr std::string_view kNeverSkips = "Interesting point, let me add a thought.";

// One gateway for both machines, so that it sees every agent call.
class AgentChains : public ::testing::Test {
 protected:
  void start(Environment extra = {}) {
    ServerOptions options;
    options.environment = gatewayEnvironment(gateway.url(), "t1", gateway.url(), "t2");
    for (auto& [name, value] : extra) options.environment[name] = value;
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
    page = WsClient::connect(server->port(), "/ws?user=alice");
    ASSERT_TRUE(page);
  }

  // Reads until the room has been quiet for a while: the conversation is over.
  std::vector<std::string> untilQuiet() { return page->readUntilQuiet(1s, 120s); }

  static std::size_t countOf(const std::vector<std::string>& frames, std::string_view piece) {
    std::size_t count = 0;
    for (const auto& frame : frames) count += frame.find(piece) != std::string::npos;
    return count;
  }

  FakeHttpServer gateway;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WsClient> page;
};

// Replies that name nobody go to both other agents: without the budget the turns double with
// every round. A new message then starts a new conversation with a budget of its own.
struct BudgetCase {
  const char* name;
  Environment environment;
  std::size_t budget;
};

void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.name; }

class ChainBudget : public AgentChains, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(ChainBudget, ABranchingConversationEndsAtItsBudgetWithOneNotice) {
  const BudgetCase& c = GetParam();
  gateway.setHandler([](const RecordedRequest&) { return completion(kNeverSkips); });
  start(c.environment);
  ASSERT_TRUE(page->sendText(R"({"text":"hello everyone"})"));
  const auto frames = untilQuiet();
  EXPECT_EQ(gateway.requestCount(), c.budget);
  EXPECT_EQ(countOf(frames, kNeverSkips), c.budget);
  const std::string notice = R"("user":"system","text":"The agents stopped after )" + std::to_string(c.budget) +
                             R"( turns of this conversation; a new message starts them again.","room":"group"})";
  EXPECT_EQ(countOf(frames, notice), 1u);
  EXPECT_EQ(countOf({server->processLog()}, "agents stopped after " + std::to_string(c.budget) + " turns in \"group\""), 1u)
      << server->processLog();

  ASSERT_TRUE(page->sendText(R"({"text":"and again"})"));
  EXPECT_EQ(countOf(untilQuiet(), notice), 1u);
  EXPECT_EQ(gateway.requestCount(), 2 * c.budget);
}

INSTANTIATE_TEST_SUITE_P(Budgets, ChainBudget,
                         ::testing::Values(BudgetCase{"Small", {{"PALAVERLY_CHAIN_TURNS", "10"}}, 10},
                                           BudgetCase{"Default", {}, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Zarel and Ovet hand the word to each other: one reply relayed to one agent, 999 times, as
// before the budget.
TEST_F(AgentChains, ALineOfRelaysStillRunsItsThousandTurns) {
  gateway.setHandler([](const RecordedRequest& request) {
    return completion(modelOf(request) == "openclaw:ovet" ? "back to you, Zarel" : "your turn, Ovet");
  });
  start();
  ASSERT_TRUE(page->sendText(R"({"text":"Zarel, begin"})"));
  const auto frames = untilQuiet();
  EXPECT_EQ(gateway.requestCount(), 1000u);
  EXPECT_EQ(countOf(frames, R"("user":"system")"), 0u);
}

// Two calls at most, and a person's direct question is taken before the relays that wait.
TEST_F(AgentChains, CallsInFlightAreBoundedAndAPersonGoesAheadOfTheStorm) {
  gateway.setHandler([](const RecordedRequest& request) {
    const bool direct = promptOf(request).starts_with("[palaverly from alice");
    return completion(direct ? "right away" : kNeverSkips, 200ms);
  });
  start({{"PALAVERLY_AGENT_CALLS", "2"}, {"PALAVERLY_CHAIN_TURNS", "60"}});
  ASSERT_TRUE(page->sendText(R"({"text":"hello everyone"})"));
  ASSERT_TRUE(gateway.waitForRequests(8, 10s));  // the relays pile up behind two slots
  const std::size_t before = gateway.requestCount();
  ASSERT_TRUE(page->sendText(R"({"text":"quick one","to":"ulvo"})"));
  ASSERT_TRUE(gateway.waitForRequests(before + 3, 10s));
  const auto requests = gateway.requests();
  std::size_t direct = requests.size();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (promptOf(requests[i]).starts_with("[palaverly from alice")) direct = i;
  }
  // The slots in use when it arrived: it takes the first that is given back, or the second.
  EXPECT_LE(direct, before + 1) << "the direct call came " << direct - before << " calls after it was asked";
  EXPECT_LE(gateway.mostAtOnce(), 2u);
}

// A stop ends a storm and a direct question that hangs: no call starts after its answer, the
// hanging call is given up, the question's indicator ends, nothing of those conversations comes
// after the notice, and the next message starts afresh.
TEST_F(AgentChains, StopEndsEveryConversationAndTheNextMessageStartsAfresh) {
  std::atomic<bool> stopped{false};
  gateway.setHandler([&stopped](const RecordedRequest& request) {
    if (!promptOf(request).starts_with("[palaverly from alice")) return completion(kNeverSkips, 100ms);
    if (stopped) return completion("here I am");
    FakeAnswer hang = respond(200, std::string(64, ' '), {{"Content-Type", "application/json"}});
    hang.stallAfter = 0;  // the head, then silence until the client leaves
    return hang;
  });
  start({{"PALAVERLY_AGENT_CALLS", "3"}});
  ASSERT_TRUE(page->sendText(R"({"text":"quick one","to":"ulvo"})"));
  ASSERT_TRUE(gateway.waitForRequests(1));
  ASSERT_TRUE(page->sendText(R"({"text":"hello everyone"})"));
  ASSERT_TRUE(gateway.waitForRequests(12, 10s));

  const HttpReply reply = httpRequest(server->port(), "POST", "/api/stop", R"({"by":"alice"})");
  stopped = true;
  // The stop answers once the calls it abandoned have ended, but the gateway may still be
  // taking in a request that left before: it counts once it has read them all and the count
  // holds still.
  EXPECT_TRUE(gateway.waitUntilIdle()) << "the abandoned call still holds its connection";
  std::size_t callsAtStop = gateway.requestCount();
  for (int settle = 0; settle < 20; ++settle) {
    std::this_thread::sleep_for(100ms);
    if (gateway.requestCount() == callsAtStop && gateway.waitUntilIdle(0ms)) break;
    callsAtStop = gateway.requestCount();
  }
  ASSERT_EQ(reply.status, 200) << reply.describe();
  const json::object answer = json::parse(reply.body).as_object();
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_TRUE(reply.body.starts_with(R"({"status":"ok","stopped":)")) << reply.body;
  const std::int64_t ended = answer.at("stopped").as_int64();
  EXPECT_GE(ended, 3) << "the hanging question, and the two storm calls running beside it";

  const auto frames = untilQuiet();
  EXPECT_EQ(gateway.requestCount(), callsAtStop) << "a call started after the stop was answered";
  std::size_t notice = frames.size();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].find(R"("user":"system","text":"alice stopped the agents.")") != std::string::npos) notice = i;
  }
  ASSERT_LT(notice, frames.size()) << "no notice";
  EXPECT_EQ(countOf(frames, "alice stopped the agents."), 1u);
  EXPECT_EQ(countOf({frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(notice)},
                    R"("user":"Ulvo","text":"","room":"group","kind":"thinking-done")"),
            1u);
  EXPECT_EQ(countOf({frames.begin() + static_cast<std::ptrdiff_t>(notice), frames.end()}, R"("user":"Ulvo")"), 0u);
  for (std::size_t i = notice + 1; i < frames.size(); ++i) ADD_FAILURE() << "after the notice: " << frames[i];
  EXPECT_EQ(countOf(frames, "[error:"), 0u) << "an abandoned call was reported";
  EXPECT_EQ(countOf({server->processLog()}, "agents stopped by \"alice\": " + std::to_string(ended) + " turns ended"),
            1u)
      << server->processLog();

  ASSERT_TRUE(page->sendText(R"({"text":"still there?","to":"ulvo"})"));
  EXPECT_EQ(countOf(untilQuiet(), R"("user":"Ulvo","text":"here I am")"), 1u);
}

// What a stop is asked with: any method but POST, and a body that is not a JSON object of texts,
// are refused; a name is optional.
TEST_F(AgentChains, StopRequests) {
  start();
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"POST", R"({"by":"alice"})", 200, R"({"status":"ok","stopped":0})" "\n"},
      {"POST", "{}", 200, R"({"status":"ok","stopped":0})" "\n"},
      {"POST", "", 200, R"({"status":"ok","stopped":0})" "\n"},
      {"POST", R"({"by":7})", 400, "bad json\n"},
      {"POST", "not json", 400, "bad json\n"},
      {"GET", "", 405, "POST only\n"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = httpRequest(server->port(), c.method, "/api/stop", c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.body;
  }
  // Nothing was running: no notice in the room.
  EXPECT_EQ(countOf(page->readUntilQuiet(300ms, 5s), R"("user":"system")"), 0u);
}

}  // namespace
}  // namespace palaverly::testing
