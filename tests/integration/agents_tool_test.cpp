// Agents reached through the command-line tool: what the tool is given, how its answers and
// failures reach the room, and how group replies travel on to the other agents.
#include <gtest/gtest.h>

#include "support/fake_agent_tool.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;

// The group test compares just this opening with starts_with, so the rest of the system prompt may
// change without breaking it.
const std::string kSystemPromptStart = "You are in \"palaverly\", a live group chat.";

// Nothing starts in SetUp: each test calls start() itself, so it can script the tool first or pass
// extra environment. Members are destroyed in reverse order, the page first, then the server, then
// the tool, so the tool the server runs outlives it. Keep the declarations in this order.
class AgentsByTool : public ::testing::Test {
 protected:
  // `extra` is laid over the tool's own environment, but the two assignments after the loop win
  // over both.
  void start(Environment extra = {}) {
    ServerOptions options;
    options.environment = tool.serverEnvironment();
    for (auto& [name, value] : extra) options.environment[name] = value;
    options.environment["PALAVERLY_HOST1"] = "here";
    options.environment["NO_COLOR"] = "0";  // the tool must see 1 whatever the server has
    server = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server->start());
    page = WsClient::connect(server->port(), "/ws?user=alice");
    ASSERT_TRUE(page);
  }

  // Waits for a silence of `quiet`, so the result also shows that no further frame followed within
  // it. Timestamps become "T", which lets tests compare whole frames as strings.
  std::vector<std::string> frames(std::chrono::milliseconds quiet = 500ms) {
    std::vector<std::string> masked;
    for (auto& frame : page->readUntilQuiet(quiet, 20s)) masked.push_back(withoutTimestamp(frame));
    return masked;
  }

  FakeAgentTool tool;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WsClient> page;
};

// The text holds a line feed, quotes, backticks and `$(...)`; finding it unchanged inside one
// argument shows that no shell interpreted it on the way. "Ovet" is the display name, and the tool
// gets the id "ovet".
TEST_F(AgentsByTool, ADirectMessageRunsTheToolWithSixArgumentsAndPostsItsReply) {
  tool.setDefault(ToolBehaviour::reply("hello \"alice\""));
  start();
  ASSERT_TRUE(page->sendText(R"({"text":"line one\nit's $(rm -rf /) `x` \"q\"","to":"Ovet"})"));
  ASSERT_TRUE(tool.waitForCalls(1));
  ToolCall call = tool.calls()[0];
  EXPECT_EQ(call.program, tool.path().string());
  // The later tests index into this order: arguments[2] is the agent id and arguments[4] is the
  // whole prompt.
  EXPECT_EQ(call.arguments, (std::vector<std::string>{
                                "agent", "--agent", "ovet", "--message",
                                "[palaverly from alice \xE2\x80\x94 reply inline, do not use the message tool]\n"
                                "line one\nit's $(rm -rf /) `x` \"q\"",
                                "--json"}));
  EXPECT_EQ(call.noColor, "1");
  // The server's own NO_COLOR=0 has to be replaced, not joined by a second entry, since with
  // duplicates the winner would depend on the reader. Hence one count for the exact entry and one
  // for any value.
  EXPECT_EQ(std::count(call.environment.begin(), call.environment.end(), "NO_COLOR=1"), 1);
  EXPECT_EQ(std::count_if(call.environment.begin(), call.environment.end(),
                          [](const std::string& entry) { return entry.starts_with("NO_COLOR="); }),
            1);

  // got[0] is the echo of alice's own message, here and in the tests below; the agent's frames
  // start at index 1.
  auto got = frames();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], R"({"timestamp":"T","user":"Ovet","text":"","room":"group","kind":"thinking"})");
  EXPECT_EQ(got[2], R"({"timestamp":"T","user":"Ovet","text":"hello \"alice\"","room":"group"})");
  EXPECT_EQ(tool.calls().size(), 1u);  // a direct reply is never relayed
}

TEST_F(AgentsByTool, AGroupReplyIsRelayedToTheOthersUntilTheyAnswerSkip) {
  tool.setFor("ovet", ToolBehaviour::reply("I think so"));
  tool.setDefault(ToolBehaviour::reply("_skip"));  // Zarel and Ulvo share the id "main"
  start();
  ASSERT_TRUE(page->sendText(R"({"text":"what does ovet say?"})"));
  // The second and third calls begin after the first reply, so waiting for all three comes before
  // reading frames. The silence in frames() then gives a wrongly started fourth call time to
  // appear in the count.
  ASSERT_TRUE(tool.waitForCalls(3));
  auto got = frames();
  // Two frames: alice's message and Ovet's reply. Unlike a direct message, a group turn shows no
  // thinking frame, and the two _skip answers leave no trace in the room.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"timestamp":"T","user":"Ovet","text":"I think so","room":"group"})");

  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].arguments[2], "ovet");
  EXPECT_TRUE(calls[0].arguments[4].starts_with(kSystemPromptStart));
  EXPECT_TRUE(calls[0].arguments[4].ends_with("\n\n[group message from alice]\nwhat does ovet say?"));
  // Both remaining calls carry the same id and prompt, so the order in which the two agents run
  // does not matter.
  for (int i : {1, 2}) {
    EXPECT_EQ(calls[i].arguments[2], "main");
    EXPECT_TRUE(calls[i].arguments[4].ends_with("\n\n[group message from Ovet]\nI think so"));
  }
}

TEST_F(AgentsByTool, FailuresArePostedAsTheAgentsErrorReply) {
  // `text` is pasted into the expected JSON as it stands, so it must already be escaped: the `\n`
  // in the first case is a backslash and an n.
  struct Case {
    ToolBehaviour behaviour;
    std::string text;
  };
  ToolBehaviour failing;
  failing.exitCode = 3;
  failing.standardError = "bad thing\n";
  failing.standardOutput = "dropped";
  ToolBehaviour silent;
  silent.exitCode = 1;
  ToolBehaviour killed;
  killed.signal = "KILL";
  ToolBehaviour notJson;
  notJson.standardOutput = "  warning: something\n{\"status\":\"ok\"}\n";
  // A failed exit gives its status and the error output, and "dropped" from standard output does
  // not appear. Without error output the text still ends in ": ". Output that is not JSON as a
  // whole is posted as a reply: here the first line, without its leading spaces.
  const Case cases[] = {
      {failing, R"([error: exit status 3: bad thing\n])"},
      {silent, "[error: exit status 1: ]"},
      {killed, "[error: signal: killed: ]"},
      {notJson, "warning: something"},
  };
  start();
  for (const auto& c : cases) {
    tool.setDefault(c.behaviour);
    ASSERT_TRUE(page->sendText(R"({"text":"x","to":"zarel"})"));
    auto got = frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], R"({"timestamp":"T","user":"Zarel","text":")" + c.text + R"(","room":"group"})");
  }
}

TEST_F(AgentsByTool, AGroupTurnThatFailsPostsItsErrorAndHandsNothingOn) {
  ToolBehaviour failing;
  failing.exitCode = 2;
  failing.standardError = "gateway down";
  tool.setDefault(failing);
  start();
  ASSERT_TRUE(page->sendText(R"({"text":"anyone?"})"));
  ASSERT_TRUE(tool.waitForCalls(3));
  auto got = frames();
  // Alice's message plus one error from each of the three agents. The errors may arrive in any
  // order, so the loop below checks their shared text and not their senders.
  ASSERT_EQ(got.size(), 4u);
  for (int i = 1; i <= 3; ++i) EXPECT_NE(got[i].find(R"("text":"[error: exit status 2: gateway down]")"), std::string::npos);
  // Relaying the errors would ask every agent again, and fail again, without end.
  EXPECT_EQ(tool.calls().size(), 3u);
}

TEST_F(AgentsByTool, SilenceEndsADirectTurnWithThinkingDone) {
  ToolBehaviour noOutput;  // an empty output is an empty reply, where an empty payload is not
  // The skip word counts with white space around it, and a blank or missing output is silence too.
  // In each case the indicator must be withdrawn by a thinking-done frame, as no reply comes to
  // replace it.
  for (const ToolBehaviour& behaviour :
       {ToolBehaviour::reply("_skip"), ToolBehaviour::reply(" _skip\n"), ToolBehaviour::reply("  \n"), noOutput}) {
    const std::string& reply = behaviour.standardOutput;
    tool.setDefault(behaviour);
    // The first pass starts the server after the tool has a behaviour; the later passes reuse it
    // and change just the behaviour.
    if (!server) start();
    ASSERT_TRUE(page->sendText(R"({"text":"x","room":"dm:alice-zarel"})"));
    auto got = frames();
    ASSERT_EQ(got.size(), 3u) << reply;
    EXPECT_EQ(got[1], R"({"timestamp":"T","user":"Zarel","text":"","room":"dm:alice-zarel","kind":"thinking"})");
    EXPECT_EQ(got[2], R"({"timestamp":"T","user":"Zarel","text":"","room":"dm:alice-zarel","kind":"thinking-done"})");
  }
}

// A stopped turn's tool is ended, not waited for: with one call at a time, the next question is
// answered at once, and the stopped one posts nothing.
TEST_F(AgentsByTool, AStopEndsTheToolAndFreesItsCall) {
  // With one call allowed, a tool left running for its 30 seconds would hold back Ovet's answer
  // far beyond the silence that frames() waits for.
  ToolBehaviour hangs = ToolBehaviour::reply("too late");
  hangs.sleepSeconds = 30;
  tool.setFor("main", hangs);  // Zarel
  tool.setFor("ovet", ToolBehaviour::reply("right here"));
  start({{"PALAVERLY_AGENT_CALLS", "1"}});
  ASSERT_TRUE(page->sendText(R"({"text":"take your time","to":"zarel"})"));
  // The stop must find a running turn: sent before the tool has started, it might not count the 1
  // stopped turn expected below.
  ASSERT_TRUE(tool.waitForCalls(1));

  const HttpReply stop = httpRequest(server->port(), "POST", "/api/stop", "");
  EXPECT_EQ(stop.body, "{\"status\":\"ok\",\"stopped\":1}\n");
  ASSERT_TRUE(page->sendText(R"({"text":"are you there","to":"ovet"})"));
  auto got = frames(2s);
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"timestamp":"T","user":"alice","text":"take your time","to":"zarel","room":"group"})",
                     R"({"timestamp":"T","user":"Zarel","text":"","room":"group","kind":"thinking"})",
                     R"({"timestamp":"T","user":"Zarel","text":"","room":"group","kind":"thinking-done"})",
                     R"({"timestamp":"T","user":"system","text":"The agents were stopped."})",
                     R"({"timestamp":"T","user":"alice","text":"are you there","to":"ovet","room":"group"})",
                     R"({"timestamp":"T","user":"Ovet","text":"","room":"group","kind":"thinking"})",
                     R"({"timestamp":"T","user":"Ovet","text":"right here","room":"group"})"}));
}

// The prompt ends right after the preface's line feed: the text is empty and the image's address
// is left out, yet the agent is still asked.
TEST_F(AgentsByTool, AnImageDoesNotTravelOnTheToolRoad) {
  tool.setDefault(ToolBehaviour::reply("seen"));
  start();
  ASSERT_TRUE(page->sendText(R"({"text":"","image_url":"/uploads/a.png","to":"ovet"})"));
  ASSERT_TRUE(tool.waitForCalls(1));
  EXPECT_EQ(tool.calls()[0].arguments[4],
            "[palaverly from alice \xE2\x80\x94 reply inline, do not use the message tool]\n");
}

TEST_F(AgentsByTool, EntryRulesChooseWhoAnswers) {
  tool.setDefault(ToolBehaviour::reply("_skip"));
  start();
  struct Case {
    const char* frame;
    std::size_t calls;
  };
  // Names match in any letter case and inside words: "covet" contains "ovet", so one agent
  // answers. A room between two people calls nobody, while "DM:" in capitals is not taken for a
  // direct room, so all three answer. A room naming two agents gets one answer.
  const Case cases[] = {
      {R"({"text":"hello everyone"})", 3},
      {R"({"text":"Zarel, what do you think?"})", 1},
      {R"({"text":"ZAREL and ulvo"})", 2},
      {R"({"text":"I covet it"})", 1},
      {R"({"text":"","image_url":"/uploads/a.png"})", 3},
      {R"({"text":"hi","room":"dm:alice-bob"})", 0},
      {R"({"text":"hi","room":"DM:alice-zarel"})", 3},
      {R"({"text":"hi","room":"dm:zarel-ovet"})", 1},
  };
  // The tool's calls add up over the cases (3, 4, 6, 7, 10, 10, 13, 14), so each case is checked
  // against the running total. The _skip default keeps replies from being relayed, which would add
  // calls.
  std::size_t total = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(page->sendText(c.frame));
    total += c.calls;
    ASSERT_TRUE(tool.waitForCalls(total)) << c.frame;
    // When a case expects no call, waitForCalls is already satisfied; this pause is what gives an
    // unwanted call time to show.
    frames(300ms);
    EXPECT_EQ(tool.calls().size(), total) << c.frame;
  }
}

TEST_F(AgentsByTool, AnUnknownAgentIsAnnouncedToEveryPageAndNotLogged) {
  start();
  auto other = WsClient::connect(server->port(), "/ws?user=bob");
  // The sync comes before the message so that bob's page is in the room when the announcement goes
  // out.
  ASSERT_TRUE(other && other->sync());
  // A page named bob is connected, yet "to" is looked up among the agents, so the name is unknown.
  ASSERT_TRUE(page->sendText(R"({"text":"hi","to":"bob"})"));
  auto got = frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"timestamp":"T","user":"system","text":"Unknown agent: bob","room":"group"})");
  // The other page's writer runs on its own; under a slow sanitizer it may trail the first.
  auto seen = other->readCount(2, 20s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(withoutTimestamp(seen[1]), got[1]);
  EXPECT_TRUE(other->readUntilQuiet(300ms).empty());
  EXPECT_TRUE(tool.calls().empty());
}

}  // namespace
}  // namespace palaverly::testing
