/*
 * Checks the fixed set of agents with their hosts, and the system prompt that is composed from
 * them.
 */
#include "agents/registry.hpp"

#include <gtest/gtest.h>

namespace palaverly::agents {
namespace {

TEST(Registry, HoldsTheThreeAgentsUnderLowerCaseKeys) {
  AgentRegistry agents("alpha", "beta");
  ASSERT_EQ(agents.entries().size(), 3u);
  const AgentConfig* ovet = agents.find("ovet");
  // Stops on null, since the next checks dereference the pointer.
  ASSERT_TRUE(ovet);
  EXPECT_EQ(ovet->name, "Ovet");
  EXPECT_EQ(ovet->agent, "ovet");
  EXPECT_EQ(ovet->host, "alpha");
  // Zarel and Ulvo share the agent id main, so only the host tells their targets apart.
  EXPECT_EQ(agents.find("zarel")->agent, "main");
  EXPECT_EQ(agents.find("zarel")->host, "alpha");
  EXPECT_EQ(agents.find("ulvo")->agent, "main");
  EXPECT_EQ(agents.find("ulvo")->host, "beta");
  // Lookup is exact: the display name with its capital is not a key, and a miss gives null.
  EXPECT_EQ(agents.find("Zarel"), nullptr);
  EXPECT_EQ(agents.find(""), nullptr);
}

TEST(SystemPrompt, IsTheTemplateWithEveryAgentAndItsHost) {
  AgentRegistry agents("h1", "h2");
  std::string prompt = composeSystemPrompt(agents);
  // These 32 characters replace the two-byte placeholder, so the prompt should be 1027 - 2 + 32 =
  // 1057 bytes long. The order is part of the check too.
  std::string participants = "Zarel (h1), Ovet (h1), Ulvo (h2)";
  // The template is 1,027 bytes with its two-byte placeholder.
  EXPECT_EQ(prompt.size(), 1027u - 2u + participants.size());
  EXPECT_TRUE(prompt.starts_with("You are in \"palaverly\", a live group chat. Everyone sees all messages.\n"
                                 "Participants: " + participants + ", plus humans (Orvik and others).\n"
                                 "Other participants may join \xE2\x80\x94 treat them"));
  EXPECT_TRUE(prompt.ends_with("\n- If you have nothing new to add, respond with exactly \"_skip\"."));
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 13);
  EXPECT_NE(prompt.find("\n\nThis is a shared room. Behave like a professional in a Slack channel:\n"), std::string::npos);
  EXPECT_NE(prompt.find("\n- Do NOT acknowledge, confirm, or \"note\" things others said. No \"got it\", \"copy that\", "
                        "\"noted\", \"standing by\".\n"),
            std::string::npos);
}

}  // namespace
}  // namespace palaverly::agents
