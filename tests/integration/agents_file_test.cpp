// A room with agents of one's own: an agents file with four agents on two fake gateways, one of
// them streaming and one with instructions of its own, and what a file that does not read does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <set>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Agents are listed, prompted and relayed to under these names. lab takes its token from a
// variable while attic has it written in the file, so the two Authorization checks below cover
// both forms. Zoë's key gives the "zoe" seen in the listing and in her direct room; the others get
// theirs from the name in lower case.
constexpr std::string_view kFile = R"(# four agents on two machines
[machines.lab]
host = "lab"
gateway_url_env = "LAB_URL"
gateway_token_env = "LAB_TOKEN"

[machines.attic]
host = "attic"
gateway_url_env = "ATTIC_URL"
gateway_token = "attic-token"

[[agents]]
name = "Mira"
machine = "lab"
model = "m-mira"
stream = true
instructions = "Answer in French."

[[agents]]
name = "Tomas"
machine = "lab"
model = "m-tomas"

[[agents]]
name = "Zoë"
key = "zoe"
id = "z1"
machine = "attic"
model = "m-zoe"

[[agents]]
name = "Kai"
machine = "attic"
model = "m-kai"
)";

struct Request {
  std::string model;
  std::string prompt;
  // True when the body has a "stream" key at all; its value is not looked at.
  bool stream;
};

// Takes the last message as the prompt. In a group turn that one string holds the system prompt,
// any instructions and the new message, so the tests search within it.
Request read(const RecordedRequest& recorded) {
  const json::value body = json::parse(recorded.body);
  const auto& messages = body.at("messages").as_array();
  return {std::string(body.at("model").as_string()), std::string(messages.back().at("content").as_string()),
          body.as_object().contains("stream")};
}

FakeAnswer completion(std::string_view content) {
  // Boost.JSON turns a braced list whose items are all pairs starting with a string into an
  // object, which is how the message gets its two keys without naming json::object.
  json::object body{{"choices", json::array{json::object{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return respond(200, json::serialize(body), {{"Content-Type", "application/json"}});
}

FakeAnswer streamedCompletion(std::string_view content) {
  std::vector<std::string> pieces;
  // Cuts by bytes, not letters. "Bonjour Alice, ça va?" is 22 bytes, so it makes six pieces, and
  // the cut at byte 16 falls inside the two-byte ç: the reply comes out right only if the pieces
  // are joined again.
  for (std::size_t at = 0; at < content.size(); at += 4) {
    json::object chunk{{"choices", json::array{json::object{{"delta", {{"content", content.substr(at, 4)}}}}}}};
    pieces.push_back("data: " + json::serialize(chunk) + "\n\n");
  }
  pieces.push_back("data: [DONE]\n\n");
  return eventStream(std::move(pieces), true, 150ms);
}

// Both fake gateways answer from the one map "answers", which their handlers read without a lock,
// so a test fills it before start(). The gateways are declared before the server and the page and
// are therefore destroyed after them.
class AgentsFromAFile : public ::testing::Test {
 protected:
  // The order matters: constructing ServerProcess gives the directory the agents file goes into,
  // and the file must be there before start() launches the server. The function returns void
  // because the ASSERT_ macros need that.
  void start() {
    ServerOptions options;
    options.environment = {{"PALAVERLY_AGENTS", "agents.toml"},
                           {"LAB_URL", lab.url()},
                           {"LAB_TOKEN", "lab-token"},
                           {"ATTIC_URL", attic.url()}};
    auto handler = [this](const RecordedRequest& recorded) {
      Request request = read(recorded);
      // Without a newline rfind gives npos, and npos + 1 is 0, so the whole prompt is the line.
      // "...\nhello everyone" sent to Tomas looks up "m-tomas:hello everyone".
      const std::string line = request.prompt.substr(request.prompt.rfind('\n') + 1);
      auto found = answers.find(request.model + ":" + line);
      // An agent with no entry declines, which also ends the relays: a reply is passed on, nobody
      // has an entry for it, and the room falls quiet.
      if (found == answers.end()) return completion("_skip");
      return request.stream ? streamedCompletion(found->second) : completion(found->second);
    };
    lab.setHandler(handler);
    attic.setHandler(handler);
    server = std::make_unique<ServerProcess>(options);
    const fs::path file = server->dir() / "agents.toml";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode is set and the server reads it.
    std::ofstream(file) << kFile;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(server->start());
    page = WsClient::connect(server->port(), "/ws?user=alice");
    ASSERT_TRUE(page);
  }

  std::vector<std::string> framesUntilQuiet() {
    std::vector<std::string> got;
    // The 1.5 s of quiet is ten times the 150 ms between streamed pieces, so a pause inside a
    // stream is not taken for its end.
    for (auto& frame : page->readUntilQuiet(1500ms, 30s)) got.push_back(withoutTimestamp(frame));
    return got;
  }

  std::vector<Request> requests(const FakeHttpServer& gateway) {
    std::vector<Request> all;
    for (const auto& recorded : gateway.requests()) all.push_back(read(recorded));
    return all;
  }

  std::map<std::string, std::string> answers;  // "model:last line of the prompt" to reply
  FakeHttpServer lab;
  FakeHttpServer attic;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WsClient> page;
};

TEST_F(AgentsFromAFile, ListedPromptedAndAskedAsTheFileSays) {
  answers["m-tomas:hello everyone"] = "Hi there.";
  start();
  // The agents come in the order of the file, not sorted and not grouped anew by machine. Zoë's id
  // here is her key "zoe", not the "z1" the file gives as id.
  EXPECT_EQ(httpRequest(server->port(), "GET", "/api/agents").body,
            R"([{"host":"lab","id":"mira","name":"Mira"},{"host":"lab","id":"tomas","name":"Tomas"},)"
            R"({"host":"attic","id":"zoe","name":"Zoë"},{"host":"attic","id":"kai","name":"Kai"}])"
            "\n");

  // A message naming nobody goes to all four; Tomas's reply to the other three.
  ASSERT_TRUE(page->sendText(R"({"text":"hello everyone"})"));
  // Seven requests in all. Lab gets Mira and Tomas for alice's message and Mira again for Tomas's
  // reply; attic gets Zoë and Kai twice each.
  ASSERT_TRUE(lab.waitForRequests(3, 20s) && attic.waitForRequests(4, 20s));
  auto got = framesUntilQuiet();
  EXPECT_NE(std::find(got.begin(), got.end(), R"({"timestamp":"T","user":"Tomas","text":"Hi there.","room":"group"})"),
            got.end());
  // A multiset because the turns finish in no fixed order, and because an agent asked twice with
  // the same message must show up as a difference.
  std::multiset<std::string> asked;
  for (const auto& gateway : {&lab, &attic}) {
    for (const Request& request : requests(*gateway)) {
      // Searching from the end drops the system prompt and leaves the sender line with the
      // message. A prompt without that marker makes substr throw, which fails the test.
      asked.insert(request.model + ":" + request.prompt.substr(request.prompt.rfind("[group message from ")));
    }
  }
  EXPECT_EQ(asked, (std::multiset<std::string>{
                       "m-mira:[group message from alice]\nhello everyone",
                       "m-tomas:[group message from alice]\nhello everyone",
                       "m-zoe:[group message from alice]\nhello everyone",
                       "m-kai:[group message from alice]\nhello everyone",
                       "m-mira:[group message from Tomas]\nHi there.",
                       "m-zoe:[group message from Tomas]\nHi there.",
                       "m-kai:[group message from Tomas]\nHi there.",
                   }));
  // The system prompt names the four on their hosts; Mira's ends with her own instructions.
  for (const Request& request : requests(lab)) {
    EXPECT_NE(request.prompt.find("\nParticipants: Mira (lab), Tomas (lab), Zoë (attic), Kai (attic), plus humans"),
              std::string::npos);
    // Pins the layout: the system prompt ends in "_skip", then a blank line, the instructions, a
    // blank line and the message. Tomas, on the same gateway, must not have them.
    const bool instructed = request.prompt.find("\"_skip\".\n\nAnswer in French.\n\n[group message from ") != std::string::npos;
    EXPECT_EQ(instructed, request.model == "m-mira") << request.prompt;
    EXPECT_EQ(request.stream, request.model == "m-mira");
  }
  EXPECT_EQ(attic.requests()[0].header("Authorization"), "Bearer attic-token");
  EXPECT_EQ(lab.requests()[0].header("Authorization"), "Bearer lab-token");
}

TEST_F(AgentsFromAFile, DirectRoomsOfTheFilesAgentsOneOfThemStreaming) {
  answers["m-zoe:hi zoe"] = "Bonjour? No: hello.";
  answers["m-mira:salut"] = "Bonjour Alice, ça va?";
  start();
  ASSERT_TRUE(page->sendText(R"({"text":"hi zoe","room":"dm:alice-zoe"})"));
  ASSERT_TRUE(attic.waitForRequests(1, 20s));
  // Waiting for quiet puts the finished reply last, after alice's own message and any thinking
  // frame.
  auto got = framesUntilQuiet();
  EXPECT_EQ(got.back(), R"({"timestamp":"T","user":"Zoë","text":"Bonjour? No: hello.","room":"dm:alice-zoe"})");
  // The whole prompt is compared, so a system prompt in a direct room would fail here. The three
  // escaped bytes are a dash in UTF-8.
  EXPECT_EQ(read(attic.requests()[0]).prompt,
            "[palaverly from alice \xE2\x80\x94 reply inline, do not use the message tool]\nhi zoe");
  // The request's user is "main" even for Zoë, neither her id nor the human's name.
  EXPECT_TRUE(json::parse(attic.requests()[0].body).at("user") == "main");
  EXPECT_EQ(read(attic.requests()[0]).model, "m-zoe");

  ASSERT_TRUE(page->sendText(R"({"text":"salut","room":"dm:alice-mira"})"));
  got = framesUntilQuiet();
  const auto partial = std::count_if(got.begin(), got.end(), [](const std::string& frame) {
    return frame.find(R"("user":"Mira")") != std::string::npos && frame.find(R"("kind":"partial")") != std::string::npos;
  });
  // Six pieces at 150 ms leave room for several partial frames; asking for just two keeps a slow
  // machine from failing the test.
  EXPECT_GE(partial, 2);
  EXPECT_EQ(got.back(), R"({"timestamp":"T","user":"Mira","text":"Bonjour Alice, ça va?","room":"dm:alice-mira"})");
  // Her instructions head the direct prompt, which carries no system prompt.
  EXPECT_EQ(read(lab.requests().back()).prompt,
            "Answer in French.\n\n[palaverly from alice \xE2\x80\x94 reply inline, do not use the message tool]\nsalut");
}

// A file that does not read stops the start with its line and the reason; an agent that can be
// reached neither way is said once at start, and its error reply does not show where the tool
// was looked for.
TEST(AgentsFile, ProblemsAtStart) {
  struct Case {
    const char* name;
    // Left empty, no file is written at all, which is the "no file" case.
    std::string file;
    std::string logged;
  };
  // Names clash without regard to case, and the line reported for the second agent is that of its
  // [[agents]] header, 3, not of its name, 4. The "not TOML" case stops at the line number and
  // leaves the reason open.
  const Case cases[] = {
      {"a key unknown", "[[agents]]\nname = \"Mira\"\nmodle = \"x\"\n",
       "PALAVERLY_AGENTS: agents.toml line 3: unknown key \"modle\" in an agent"},
      {"a name twice", "[[agents]]\nname = \"Mira\"\n[[agents]]\nname = \"MIRA\"\n",
       "PALAVERLY_AGENTS: agents.toml line 3: two agents are named \"MIRA\""},
      {"not TOML", "[[agents]\n", "PALAVERLY_AGENTS: agents.toml line 1: "},
      {"no file", "", "PALAVERLY_AGENTS: cannot read agents.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that the last one does not find the file of the one
    // before.
    TempDir dir;
    if (!c.file.empty()) std::ofstream(dir.path() / "agents.toml") << c.file;
    RunResult run = ServerProcess::runToCompletion(dir.path(), {{"PALAVERLY_AGENTS", "agents.toml"}, {"PORT", "0"}}, 20s);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
  }

  ServerOptions options;
  // With no gateway in the file and a tool name that does not exist, Mira can be reached neither
  // way; the server must start all the same.
  options.environment = {{"PALAVERLY_AGENTS", "agents.toml"}, {"PALAVERLY_OPENCLAW", "no-such-agent-tool"}};
  ServerProcess server(options);
  std::ofstream(server.dir() / "agents.toml") << "[[agents]]\nname = \"Mira\"\n";
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.waitForLog("agents without a gateway and without the agent tool: Mira"));
  auto page = WsClient::connect(server.port(), "/ws?user=alice");
  ASSERT_TRUE(page && page->sendText(R"({"text":"hi","room":"dm:alice-mira"})"));
  std::vector<std::string> got;
  for (auto& frame : page->readUntilQuiet(1s, 20s)) got.push_back(withoutTimestamp(frame));
  ASSERT_FALSE(got.empty());
  // The reply gives the reason but not the name "no-such-agent-tool".
  EXPECT_EQ(got.back(),
            R"({"timestamp":"T","user":"Mira","text":"[error: cannot run the agent tool: no such file or directory]","room":"dm:alice-mira"})");
}

}  // namespace
}  // namespace palaverly::testing
