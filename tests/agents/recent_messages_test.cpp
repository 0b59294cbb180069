/*
 * Checks the per-room memory from which an agent's turn gets its context. Messages are recorded in
 * order, each record call answers a sequence number, and contextFor then gives the room's messages
 * ahead of such a number as role and content, oldest first. A table walks through who counts as
 * user or assistant, what is left out and where the count and byte bounds cut. Further tests hold
 * the memory itself to its bounds and fill it from a chat log in a temporary directory, as after a
 * restart.
 */
#include "agents/recent_messages.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "chat/chat_log.hpp"

namespace palaverly::agents {
namespace {

const AgentRegistry kAgents("here", "there");

// The timestamp is the same for every message, so the order a test expects can come only from the
// order of the record calls.
chat::Message said(std::string user, std::string room, std::string text, std::string image = {}) {
  chat::Message message;
  message.timestamp = "2025-01-31 09:05:07";
  message.user = std::move(user);
  message.room = std::move(room);
  message.text = std::move(text);
  message.imageUrl = std::move(image);
  return message;
}

using Context = std::vector<std::pair<std::string, std::string>>;

// Pairs of strings compare by value, so a whole context can be checked with one EXPECT_EQ, order
// included.
Context asPairs(const std::vector<ContextMessage>& context) {
  Context pairs;
  for (const auto& message : context) pairs.emplace_back(message.role, message.content);
  return pairs;
}

// The room before the turn's own message (the last one posted), as the asking agent gets it.
struct Case {
  const char* name;
  // The last entry is the turn's own message: it gives the room and the point to look back from,
  // and does not appear in expected.
  std::vector<chat::Message> posted;
  // The same message changes its role with the asker: what this agent said comes back as
  // "assistant" without a header, what another agent said as "user" with one.
  std::string agent;
  // Message count first, then bytes: {2, 32 * 1024} allows two messages.
  ContextBounds bounds;
  Context expected;
};

TEST(RecentMessages, ContextOfTheTurnsRoomBeforeItsMessage) {
  // Larger than anything a case posts, so a case using it loses messages to the room and kind
  // rules and not to a bound.
  const ContextBounds wide{40, 32 * 1024};
  // The bounds are filled from the newest message backwards, and bytes are counted on the content
  // with its header. "[group message from b]\ntwo" is 22 + 1 + 3 = 26 bytes: two make 52 and fit
  // in 60, a third would make 78. With a bound of 64, c's 26 bytes fit but b's 123 do not, and the
  // walk ends there: a's message is left out although 52 bytes would have fitted, so a context has
  // no gap in its middle.
  const Case cases[] = {
      {"a direct room's earlier turns, the agent's own as assistant",
       {said("alice", "dm:alice-zarel", "name two primes"), said("Zarel", "dm:alice-zarel", "2 and 3."),
        said("alice", "dm:alice-zarel", "and the second one?")},
       "Zarel",
       wide,
       {{"user", "[palaverly from alice]\nname two primes"}, {"assistant", "2 and 3."}}},
      {"the group with several speakers, other agents as users",
       {said("alice", "group", "plan?"), said("Ovet", "group", "Friday."), said("bob", "group", "ok"),
        said("Zarel", "group", "I agree"), said("Ovet", "group", "and Ulvo?")},
       "Ulvo",
       wide,
       {{"user", "[group message from alice]\nplan?"},
        {"user", "[group message from Ovet]\nFriday."},
        {"user", "[group message from bob]\nok"},
        {"user", "[group message from Zarel]\nI agree"}}},
      {"a group message of the log (no room) is the group's",
       {said("alice", "", "from the log"), said("bob", "group", "live")},
       "Zarel",
       wide,
       {{"user", "[group message from alice]\nfrom the log"}}},
      {"another room's messages are never there",
       {said("alice", "dm:alice-zarel", "secret"), said("bob", "dm:bob-zarel", "mine"), said("carol", "group", "hi"),
        said("bob", "dm:bob-zarel", "what did alice say?")},
       "Zarel",
       wide,
       {{"user", "[palaverly from bob]\nmine"}}},
      {"notices and error replies are left out",
       {said("system", "group", "The agents were stopped."), said("Zarel", "group", "[error: http 500: down]"),
        said("alice", "group", "[error: is my own text]"), said("alice", "group", "again")},
       "Zarel",
       wide,
       {{"user", "[group message from alice]\n[error: is my own text]"}}},
      {"an earlier image is a placeholder",
       {said("alice", "group", "look", "/uploads/a.png"), said("bob", "group", "", "/uploads/b.png"),
        said("alice", "group", "well?")},
       "Zarel",
       wide,
       {{"user", "[group message from alice]\nlook\n[image]"}, {"user", "[group message from bob]\n[image]"}}},
      {"the newest by count",
       {said("a", "group", "1"), said("b", "group", "2"), said("c", "group", "3"), said("d", "group", "4")},
       "Zarel",
       {2, 32 * 1024},
       {{"user", "[group message from b]\n2"}, {"user", "[group message from c]\n3"}}},
      {"the newest by bytes, a message never cut",
       // Each content is 26 bytes: two fit in 60, the third would be cut.
       {said("a", "group", "one"), said("b", "group", "two"), said("c", "group", "six"),
        said("d", "group", "now")},
       "Zarel",
       {40, 60},
       {{"user", "[group message from b]\ntwo"}, {"user", "[group message from c]\nsix"}}},
      {"a message too long for the bytes ends the context",
       {said("a", "group", "old"), said("b", "group", std::string(100, 'x')), said("c", "group", "new"),
        said("d", "group", "now")},
       "Zarel",
       {40, 64},
       {{"user", "[group message from c]\nnew"}}},
      {"no bounds, no context",
       {said("a", "group", "1"), said("b", "group", "2")},
       "Zarel",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecentMessages recent(kAgents, wide);
    RecentMessages::Sequence last = 0;
    // Only the last number is kept, as it marks the turn's own message.
    for (const auto& message : c.posted) last = recent.record(message);
    const std::string& room = c.posted.back().room;
    EXPECT_EQ(asPairs(recent.contextFor(room, last, c.agent, c.bounds)), c.expected);
  }
}

// A turn that waited for its call gets what came before its own message, not what came after.
TEST(RecentMessages, WhatIsPostedAfterTheTurnsMessageIsNotItsContext) {
  RecentMessages recent(kAgents, {40, 32 * 1024});
  recent.record(said("alice", "group", "first"));
  // The number returned here is the cut: "first" lies before it, "later" after it, and the message
  // itself is left out too.
  const auto asked = recent.record(said("bob", "group", "Zarel?"));
  recent.record(said("carol", "group", "later"));
  EXPECT_EQ(asPairs(recent.contextFor("group", asked, "Zarel", {40, 32 * 1024})),
            (Context{{"user", "[group message from alice]\nfirst"}}));
}

// Memory stays within the bounds: a room keeps little more than the widest context, and the
// rooms spoken in least recently go first.
TEST(RecentMessages, KeepsBoundedRoomsAndBytes) {
  // The third constructor argument below is the number of rooms kept, here 3.
  const ContextBounds bounds{4, 1024};
  RecentMessages recent(kAgents, bounds, 3);
  for (int i = 0; i < 1000; ++i) recent.record(said("alice", "group", std::string(100, 'x')));
  // 100,000 bytes of text went in and at most 2 * 1024 + 200 = 2248 may remain. The slack lets a
  // room run past its bound for a while before it is trimmed.
  EXPECT_LE(recent.bytesHeld(), 2 * bounds.bytes + 200);
  // With "group" these make four rooms where three are kept, so the one spoken in longest ago has
  // to go.
  for (const char* room : {"dm:a-zarel", "dm:b-zarel", "dm:c-zarel"}) recent.record(said("p", room, "hi"));
  // Recorded last, so its number lies after everything in "group": an empty answer for that room
  // means it was dropped, not that the cut hid it.
  const auto now = recent.record(said("p", "dm:c-zarel", "now"));
  EXPECT_TRUE(recent.contextFor("group", now, "Zarel", bounds).empty());  // the oldest room went
  // The one message is "hi"; "now" is the turn's own.
  EXPECT_EQ(recent.contextFor("dm:c-zarel", now, "Zarel", bounds).size(), 1u);

  // Bounds of zero keep nothing at all, rather than meaning that there is no limit.
  RecentMessages none(kAgents, {});
  none.record(said("alice", "group", "hi"));
  EXPECT_EQ(none.bytesHeld(), 0u);
}

class RecentMessagesFromTheLog : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six X at the end and overwrites them in place, so the pattern is a string
    // of its own and afterwards holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "palaverly-recent-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// After a restart the conversation is the log's: rooms, whole multi-line texts, in order.
TEST_F(RecentMessagesFromTheLog, FillsEachRoomFromTheEndOfTheLog) {
  const std::string path = (dir_ / "chat.log").string();
  {
    // The block closes this log before it is opened again below, so the fill sees just what
    // reached the file.
    auto log = chat::ChatLogFile::open(path);
    ASSERT_TRUE(log);
    for (const auto& message :
         {said("alice", "group", "line one\nline two"), said("alice", "dm:alice-zarel", "private"),
          said("Zarel", "dm:alice-zarel", "noted"), said("Ovet", "group", "[error: down]"), said("bob", "group", "hi")}) {
      ASSERT_TRUE(log->append(chat::formatLogLine(message)));
    }
  }
  auto log = chat::ChatLogFile::open(path);
  ASSERT_TRUE(log);
  RecentMessages recent(kAgents, {40, 32 * 1024});
  // Five messages were written and four count: Ovet's error reply is left out here just as it is
  // when recorded live.
  EXPECT_EQ(recent.fillFromLog(*log, log->end()), 4u);
  // A message recorded after the fill gets a number beyond those of the filled ones, so they all
  // lie before the cut.
  const auto asked = recent.record(said("alice", "group", "Zarel?"));
  EXPECT_EQ(asPairs(recent.contextFor("group", asked, "Zarel", {40, 32 * 1024})),
            (Context{{"user", "[group message from alice]\nline one\nline two"}, {"user", "[group message from bob]\nhi"}}));
  // The number came from a message in the group but cuts this room as well: numbers run across
  // rooms, not within one.
  EXPECT_EQ(asPairs(recent.contextFor("dm:alice-zarel", asked, "Zarel", {40, 32 * 1024})),
            (Context{{"user", "[palaverly from alice]\nprivate"}, {"assistant", "noted"}}));

}

// A long log is read only at its end: the fill stops once it has gone back its bound of bytes.
TEST_F(RecentMessagesFromTheLog, ReadsOnlyTheBoundOfTheLogsEnd) {
  const std::string path = (dir_ / "chat.log").string();
  auto log = chat::ChatLogFile::open(path);
  ASSERT_TRUE(log);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(log->append(chat::formatLogLine(said("alice", "group", std::string(70, 'x')))));
  RecentMessages recent(kAgents, {40, 32 * 1024});
  // A line is 30 bytes of timestamp and user, 70 of text and a line feed. 100 * 1024 / 101 gives
  // about 1013 lines out of 5000, and the lower limit of 900 leaves room for what is lost at the
  // edge.
  const std::size_t kept = recent.fillFromLog(*log, log->end(), 100 * 1024);
  EXPECT_GE(kept, 900u);  // about 100 KiB of 101-byte lines
  EXPECT_LT(kept, 5000u);
}

}  // namespace
}  // namespace palaverly::agents
