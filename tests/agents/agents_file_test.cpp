/*
 * Checks what parseAgentsFile makes of TOML text: the agents, their gateways, or the message that
 * says why the text was refused. The tests go through one helper that supplies a file name, a
 * default host and a map in place of the environment, so results do not depend on the machine's
 * own variables. One test holds the shipped file to the built-in registry, one reads agents with
 * settings of their own, and one runs through a table of faulty files.
 */
#include "agents/agents_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace palaverly::agents {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// The returned function refers to the map and does not copy it, so the map must outlive it; in
// `parse` it is used within the call. A variable set to the empty string counts as unset.
VariableLookup lookupIn(const Variables& variables) {
  return [&variables](std::string_view name) -> std::optional<std::string> {
    // The map's std::less<> lets it be searched by a string_view without building a string.
    auto found = variables.find(name);
    if (found == variables.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
}

base::Result<AgentsFile> parse(std::string_view text, const Variables& variables = {}, AgentDefaults defaults = {}) {
  // An empty host becomes "thishost", the first host of the built-in registry that the shipped
  // file is compared with.
  if (defaults.hostName.empty()) defaults.hostName = "thishost";
  return parseAgentsFile(text, "agents.toml", defaults, lookupIn(variables));
}

// A file that cannot be opened gives an empty string rather than an error here, so the failure
// shows in the test that parses it.
std::string shippedFile() {
  std::ifstream in(std::string(PALAVERLY_SOURCE_DIR) + "/deploy/agents.toml");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool sameAgent(const AgentRegistry::Entry& a, const AgentRegistry::Entry& b) {
  return a.key == b.key && a.config.name == b.config.name && a.config.agent == b.config.agent &&
         a.config.host == b.config.host && a.config.model == b.config.model && a.config.streams == b.config.streams &&
         a.config.context.messages == b.config.context.messages && a.config.context.bytes == b.config.context.bytes &&
         a.config.instructions == b.config.instructions;
}

// The shipped file is the built-in three, on the hosts and gateways the settings give.
TEST(AgentsFile, TheShippedFileIsTheBuiltInAgents) {
  const AgentRegistry builtIn("thishost", "remote");
  auto file = parse(shippedFile());
  ASSERT_TRUE(file) << file.error().message;
  // The sizes must agree before the loop, which indexes both lists by the same position; the order
  // of the agents is therefore tested as well.
  ASSERT_EQ(file->agents.size(), builtIn.entries().size());
  for (std::size_t i = 0; i < file->agents.size(); ++i) {
    EXPECT_TRUE(sameAgent(file->agents[i], builtIn.entries()[i])) << file->agents[i].key;
  }
  // No gateway URL is set in the variables, so the machines of the file bring no gateway.
  EXPECT_TRUE(file->gateways.empty());
  EXPECT_EQ(composeSystemPrompt(AgentRegistry(file->agents)), composeSystemPrompt(builtIn));
  EXPECT_EQ(encodeAgentList(AgentRegistry(file->agents)), encodeAgentList(builtIn));

  // The second gateway's token is left out on purpose of the map, and must come out as an empty
  // string, not as a failure.
  const Variables deployment = {{"PALAVERLY_HOST1", "box1"},
                                {"PALAVERLY_HOST2", "box2"},
                                {"PALAVERLY_GATEWAY1_URL", "http://127.0.0.1:1"},
                                {"PALAVERLY_GATEWAY1_TOKEN", "t1"},
                                {"PALAVERLY_GATEWAY2_URL", "https://box2:2"},
                                {"PALAVERLY_MODEL_OVET", "qwen"}};
  file = parse(shippedFile(), deployment);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->agents[0].config.host, "box1");
  EXPECT_EQ(file->agents[2].config.host, "box2");
  EXPECT_EQ(file->agents[1].config.model, "qwen");
  EXPECT_EQ(file->agents[1].config.context.messages, kDefaultContextMessages);  // a model of its own
  EXPECT_FALSE(file->agents[0].config.context.any());                         // the runtime's
  ASSERT_EQ(file->gateways.size(), 2u);
  EXPECT_EQ(file->gateways[0].first, "box1");
  EXPECT_EQ(file->gateways[0].second.url, "http://127.0.0.1:1");
  EXPECT_EQ(file->gateways[0].second.token, "t1");
  EXPECT_EQ(file->gateways[1].second.token, "");
  // The token "t1" came from a variable. holdsTokens tells of tokens written in the file itself,
  // as "secret" is in the next test.
  EXPECT_FALSE(file->holdsTokens);
}

TEST(AgentsFile, AgentsOfOnesOwn) {
  auto file = parse(R"(
[machines.lab]
host = "lab"
gateway_url = "http://10.0.0.2:8080"
gateway_token = "secret"

[[agents]]
name = "Mira"
model = "qwen2.5:7b"
stream = true
context_messages = 10
instructions = """
Answer in French.
Be kind.
"""

[[agents]]
name = "Zoë Bot"
key = "zoe"
id = "z1"
context_bytes = 0
)",
                    {}, {"thishost", false, std::nullopt, std::nullopt});
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_EQ(file->agents.size(), 2u);
  const AgentConfig& mira = file->agents[0].config;
  // Without a `key` the agent takes its name in lower case, and without an `id` it is known by
  // that key: "Mira" gives "mira" for both.
  EXPECT_EQ(file->agents[0].key, "mira");
  EXPECT_EQ(mira.agent, "mira");
  EXPECT_EQ(mira.host, "lab");  // the only machine
  EXPECT_TRUE(mira.streams);
  EXPECT_EQ(mira.context.messages, 10u);
  // Only the message bound is given, so the byte bound falls back to its default.
  EXPECT_EQ(mira.context.bytes, kDefaultContextBytes);
  // TOML drops the line feed right after the opening quotes; the one before the closing quotes
  // must be gone too, while the one between the sentences stays.
  EXPECT_EQ(mira.instructions, "Answer in French.\nBe kind.");
  const AgentConfig& zoe = file->agents[1].config;
  EXPECT_EQ(file->agents[1].key, "zoe");
  EXPECT_EQ(zoe.agent, "z1");
  // This agent sets its bytes to 0 and names neither a message bound nor a model, so no bound is
  // left.
  EXPECT_FALSE(zoe.context.any());
  EXPECT_TRUE(file->holdsTokens);
  EXPECT_EQ(agentSystemPrompt("SYSTEM", mira), "SYSTEM\n\nAnswer in French.\nBe kind.");
  // Without instructions the prompt stays as it was, with no blank lines added.
  EXPECT_EQ(agentSystemPrompt("SYSTEM", zoe), "SYSTEM");
}

// Every problem stops the start with the line it is on and what is wrong.
TEST(AgentsFile, ProblemsNameTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[[agents]]\nname = \"A\"\nname = \"B\"\n", "agents.toml line 3: "},
      {"[[agents]]\nname = \"A\"\nmodle = \"m\"\n", "agents.toml line 3: unknown key \"modle\" in an agent"},
      {"colour = 1\n", "agents.toml line 1: unknown key \"colour\" in the file"},
      {"[[agents]]\nname = \"Zed\"\n[[agents]]\nname = \"zED\"\n",
       "agents.toml line 3: two agents are named \"zED\" (names differ in more than letter case)"},
      {"[[agents]]\nname = \"System\"\n", "agents.toml line 1: the name \"System\" is reserved"},
      {"[[agents]]\nname = \"Group\"\n", "agents.toml line 1: the name \"Group\" is reserved"},
      {"[[agents]]\nname = \"a] b\"\n", "agents.toml line 1: name \"a] b\": "},
      {"[[agents]]\nstream = true\n", "agents.toml line 1: an agent needs a \"name\""},
      {"[[agents]]\nname = \"A\"\nkey = \"a-b\"\n", "agents.toml line 1: key \"a-b\": an agent's key holds no blank"},
      {"[[agents]]\nname = \"A\"\nkey = \"Ab\"\n", "agents.toml line 1: key \"Ab\": an agent's key is lower case"},
      {"[[agents]]\nname = \"A\"\n[[agents]]\nname = \"B\"\nkey = \"a\"\n", "agents.toml line 3: two agents have the key \"a\""},
      {"[[agents]]\nname = \"A\"\nmachine = \"x\"\n", "agents.toml line 1: no machine \"x\" in [machines]"},
      {"[machines.a]\n[machines.b]\n[[agents]]\nname = \"A\"\n",
       "agents.toml line 3: agent \"A\" needs a \"machine\": the file has several"},
      {"[[agents]]\nname = \"A\"\nstream = \"yes\"\n", "agents.toml line 3: \"stream\" must be true or false"},
      {"[[agents]]\nname = \"A\"\ncontext_messages = -1\n",
       "agents.toml line 3: \"context_messages\" must be a whole number, 0 or more"},
      {"[[agents]]\nname = 7\n", "agents.toml line 2: \"name\" must be a string"},
      {"[machines.a]\ngateway_url = \"10.0.0.1:80\"\n",
       "agents.toml line 2: a gateway URL starts with http:// or https://"},
      {"[machines.a]\nhost = \"h\"\ngateway_url = \"http://a\"\n[machines.b]\nhost = \"h\"\ngateway_url = \"http://b\"\n",
       "agents.toml line 4: two machines with the host key \"h\" have different gateways"},
      {"agents = 3\n", "agents.toml line 1: \"agents\" is a list of tables: [[agents]]"},
  };
  for (const Case& c : cases) {
    auto file = parse(c.text);
    // A text that parses after all ends the test here, because the next line reads an error that
    // would not exist; the cases after it are then not run.
    ASSERT_FALSE(file) << c.text;
    EXPECT_TRUE(file.error().message.starts_with(c.error)) << c.text << "\n" << file.error().message;
  }
}

}  // namespace
}  // namespace palaverly::agents
