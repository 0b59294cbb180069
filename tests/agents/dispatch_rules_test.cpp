// The pure rules of dispatch: which agents a room, a text or a reply names.
#include <gtest/gtest.h>

#include "agents/dispatch.hpp"

namespace palaverly::agents {
namespace {

// Shared by all the tests and const, so no case can affect another.
const AgentRegistry kAgents("here", "there");

// A part must match a whole agent name, in any case: "zarelx" is no agent, so "dm:zarelx-ovet"
// gives "ovet". Empty parts are passed over, the "dm:" prefix is not required, and an empty target
// means no agent was found.
TEST(DmTarget, FindsTheFirstPartThatIsAnAgentOtherThanTheSender) {
  struct Case {
    const char* room;
    const char* user;
    const char* target;
  };
  const Case cases[] = {
      {"dm:alice-zarel", "alice", "zarel"}, {"dm:Alice-Zarel", "Alice", "zarel"},
      {"dm:zarel-ovet", "alice", "zarel"},  {"dm:zarel-ovet", "Zarel", "ovet"},
      {"dm:ZAREL-ovet", "zarel", "ovet"},   {"dm:alice-bob", "alice", ""},
      {"dm:alice", "alice", ""},            {"dm:", "alice", ""},
      {"dm:--ulvo-", "x", "ulvo"},          {"dm:zarelx-ovet", "a", "ovet"},
      {"dm:zarel", "zarel", ""},            {"zarel-ovet", "a", "zarel"},
  };
  // The user is printed too, because one room gives different targets to different senders.
  for (const auto& c : cases) EXPECT_EQ(dmTarget(kAgents, c.room, c.user), c.target) << c.room << " / " << c.user;
}

// Names match inside longer words, so "covet" picks ovet. A name said twice is listed once.
TEST(GroupTargets, AreTheAgentsNamedAnywhereInAnyCaseElseAll) {
  using Keys = std::vector<std::string>;
  // The vectors are compared element by element, so the order of the keys counts as well.
  const Keys all{"zarel", "ovet", "ulvo"};
  const std::pair<const char*, Keys> cases[] = {
      {"hello everyone", all},
      {"Zarel, what do you think?", {"zarel"}},
      {"ZAREL and ulvo", {"zarel", "ulvo"}},
      {"I covet it", {"ovet"}},
      {"", all},
      {"zarel zarel", {"zarel"}},
      {"main and ovet-ish", {"ovet"}},  // the id and the key are never matched, only the name
  };
  for (const auto& [text, keys] : cases) EXPECT_EQ(groupTargets(kAgents, text), keys) << text;
}

TEST(RelayTargets, AreTheOtherAgentsTheReplyNamesElseAllOthers) {
  using Keys = std::vector<std::string>;
  struct Case {
    const char* speaker;
    const char* reply;
    Keys targets;
  };
  const Case cases[] = {
      {"zarel", "I agree with Ovet", {"ovet"}},
      {"zarel", "nothing to add", {"ovet", "ulvo"}},
      {"zarel", "as Zarel I think", {"ovet", "ulvo"}},
      {"Zarel", "ULVO?", {"ulvo"}},
      {"ovet", "zarel and ulvo and ovet", {"zarel", "ulvo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(relayTargets(kAgents, c.speaker, c.reply), c.targets) << c.reply;
}

}  // namespace
}  // namespace palaverly::agents
