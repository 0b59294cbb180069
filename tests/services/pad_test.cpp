/*
 * Exercises the in-memory pad: how a request body becomes an entry, how entries are set, removed
 * and restored, and how limits hold. Each pad is built on a chat hub that a fake page has joined,
 * so the tests can count and read the announcements the pad sends through the hub. Refused and
 * quiet operations are checked by the absence of a frame as much as by the pad's contents. The hub
 * needs a log file, which is named after the process id and removed afterwards.
 */
#include "services/pad.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_page.hpp"
#include "support/result_value.hpp"

namespace palaverly::services {
namespace {

namespace fs = std::filesystem;

// Only the key decides between an entry and a refusal. It must be a non-empty string, so a number
// is refused like a missing key. The second case shows that the field name matches in any letter
// case and that text after the first JSON value is ignored.
TEST(PadEntryFromRequest, NeedsAKeyAndTakesTheFirstJsonValue) {
  struct Case {
    const char* body;
    std::optional<std::string> key;  // nullopt: refused with "key required"
  };
  const Case cases[] = {
      {R"({"key":"k","value":"v","author":"a"})", "k"},
      {R"({"KEY":"k"} trailing)", "k"},
      {R"({"value":"v"})", std::nullopt},
      {R"({"key":""})", std::nullopt},
      {R"({"key":1})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = padEntryFromRequest(c.body);
    if (c.key) {
      ASSERT_TRUE(entry) << c.body;
      EXPECT_EQ(entry->key, *c.key) << c.body;
    } else {
      ASSERT_FALSE(entry) << c.body;
      EXPECT_EQ(entry.error().message, "key required") << c.body;
    }
  }
}

// The store needs no server: a hub with a page that is not a socket hears its announcements.
TEST(Pad, SetReplacesAndAnnouncesRemoveIsQuietSnapshotIsByKey) {
  const fs::path log = fs::temp_directory_path() / ("palaverly-pad-" + std::to_string(::getpid()) + ".log");
  auto hub = chat::openHub(log.string());
  ASSERT_TRUE(hub) << hub.error().message;
  auto page = std::make_shared<testing::FakePage>();
  // The membership is kept in a variable for the whole test, because the page is to stay joined
  // while the pad announces.
  auto membership = (*hub)->join(page, "reader");
  Pad pad(**hub);

  ASSERT_TRUE(pad.set({"b", "1", "bob", ""}));
  ASSERT_TRUE(pad.set({"a", "<x>", "ann", ""}));
  ASSERT_TRUE(pad.set({"b", "2", "bob", ""}));
  pad.remove("a");
  pad.remove("missing");

  const auto entries = pad.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "2");
  // The sets passed an empty time, yet the entry has one: 19 characters is the length of the form
  // "2025-01-31 09:05:07".
  EXPECT_EQ(entries[0].updatedAt.size(), 19u);
  const auto frames = page->payloads();
  // Three sets give three frames, the replacement of "b" included. The two removals, one of a key
  // that was there and one of a key that was not, add none.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[1].find(R"("user":"ann","text":"pad/a = \u003cx\u003e","kind":"status")"), std::string::npos)
      << frames[1];
  EXPECT_EQ(fs::file_size(log), 0u);  // the chat log never sees the pad
  fs::remove(log);
}

// A pad under test limits with a page that counts its announcements.
class BoundedPad {
 public:
  // Builds in the order of dependence: the hub, the page, the page's membership, then the pad on
  // the hub. The page joins before the pad exists, so no announcement can be missed.
  explicit BoundedPad(PadLimits limits)
      : log_(fs::temp_directory_path() / ("palaverly-bounded-pad-" + std::to_string(::getpid()) + ".log")) {
    auto hub = chat::openHub(log_.string());
    // A constructor cannot use the ASSERT macros, which return from the function, so a hub that
    // does not open is reported by throwing.
    if (!hub) throw std::runtime_error(hub.error().message);
    hub_ = std::move(*hub);
    page_ = std::make_shared<testing::FakePage>();
    membership_.emplace(hub_->join(page_, "reader"));
    pad_.emplace(*hub_, limits);
  }
  // Members would otherwise be destroyed only after this body ends. The resets take down the pad,
  // the membership and the hub, in reverse order of building, before the log file is removed.
  ~BoundedPad() {
    pad_.reset();
    membership_.reset();
    hub_.reset();
    fs::remove(log_);
  }
  Pad& pad() { return *pad_; }
  std::size_t announcements() const { return page_->payloads().size(); }

 private:
  fs::path log_;
  std::unique_ptr<chat::Hub> hub_;
  std::shared_ptr<testing::FakePage> page_;
  std::optional<chat::Hub::Membership> membership_;
  std::optional<Pad> pad_;
};

// An entry weighs its key plus its value in bytes, and a set is judged by the total it would
// leave. With "a" = "1234" (5) and "b" = "12345" (6) the pad holds 11. Growing "b" to "123456"
// makes 5 + 7 = 12, which fits; "1234567" would make 13, so it is refused and the earlier value
// stays.
TEST(Pad, HoldsNoMoreThanItsEntriesAndBytesAndReplacementCountsInPlace) {
  constexpr std::string_view kEntries = "pad is full: at most 3 entries";
  constexpr std::string_view kBytes = "pad is full: at most 12 bytes of keys and values";
  struct Step {
    const char* key;
    std::optional<std::string> value;  // nullopt: remove the key
    std::string_view error = {};       // the set's failure; empty: it succeeds
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, std::string> held;  // what the pad holds after the steps
    PadLimits limits = {3, 12};
  };
  const std::vector<Case> cases = {
      {"the entry bound", {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1", kEntries}}, {{"a", "1"}, {"b", "1"}, {"c", "1"}}},
      {"replacing at the entry bound",
       {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"b", "22"}, {"c", "3"}},
       {{"a", "1"}, {"b", "22"}, {"c", "3"}}},
      {"exactly the byte bound", {{"a", "12345678901"}}, {{"a", "12345678901"}}},
      {"one byte past the byte bound", {{"a", "123456789012", kBytes}}, {}},
      {"keys count as bytes", {{"kkkkkkkkkkkkk", "", kBytes}, {"kkkkkkkkkkkk", ""}}, {{"kkkkkkkkkkkk", ""}}},
      {"an entry past the byte bound among others",
       {{"a", "1234"}, {"b", "12345"}, {"c", "1", kBytes}, {"c", ""}},
       {{"a", "1234"}, {"b", "12345"}, {"c", ""}}},
      {"a growing replacement weighs against the old value",
       {{"a", "1234"}, {"b", "12345"}, {"b", "123456"}, {"b", "1234567", kBytes}},
       {{"a", "1234"}, {"b", "123456"}}},
      {"a replacement no larger in a pad full at both bounds",
       {{"a", "1"}, {"b", "1"}, {"c", "1234567"}, {"c", "7654321"}, {"c", "1"}},
       {{"a", "1"}, {"b", "1"}, {"c", "1"}}},
      {"removal frees an entry",
       {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"b", std::nullopt}, {"d", "1"}, {"e", "1", kEntries}},
       {{"a", "1"}, {"c", "1"}, {"d", "1"}}},
      {"removal frees the bytes",
       {{"a", "12345678901"}, {"b", "1", kBytes}, {"missing", std::nullopt}, {"b", "1", kBytes},
        {"a", std::nullopt}, {"b", "1234567890"}},
       {{"b", "1234567890"}}},
      {"zero means no bound",
       {{"a", "1234567890123456"}, {"b", "1"}, {"c", "1"}, {"d", "1"}},
       {{"a", "1234567890123456"}, {"b", "1"}, {"c", "1"}, {"d", "1"}},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pad for each case keeps the cases independent. It is destroyed at the end of the
    // iteration, which lets the next one use the same log path.
    BoundedPad bounded(c.limits);
    std::size_t stored = 0;
    for (const Step& step : c.steps) {
      if (!step.value) {
        bounded.pad().remove(step.key);
        continue;
      }
      auto result = bounded.pad().set({step.key, *step.value, "ann", ""});
      if (step.error.empty()) {
        EXPECT_TRUE(result) << step.key << " = " << *step.value << ": " << result.error().message;
        ++stored;
      } else {
        // Stops the test when a set that should fail succeeds, because the next line reads an
        // error that would not exist.
        ASSERT_FALSE(result) << step.key << " = " << *step.value;
        EXPECT_EQ(result.error().message, step.error);
      }
    }
    std::map<std::string, std::string> held;
    for (const PadEntry& entry : bounded.pad().snapshot()) held[entry.key] = entry.value;
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(bounded.announcements(), stored);  // a refused set is not announced
  }
}

// What a restart puts back, and what the file's writer is told of.
TEST(Pad, RestoresWithinItsLimitsQuietlyAndTellsOfEveryChangeThatHappened) {
  BoundedPad bounded({3, 12});
  Pad& pad = bounded.pad();
  // Entries are taken in order. "a" weighs 2, "big" would add 3 + 13 = 16 and is skipped, the
  // second "a" brings the total to 3, and "b" and "c" bring it to 7. "d" would fit by bytes but
  // would be the fourth entry.
  const std::size_t leftOut = pad.restore({{"a", "1", "ann", "T1"},
                                           {"big", "1234567890123", "ann", "T2"},
                                           {"a", "12", "bob", "T3"},
                                           {"b", "1", "ann", "T4"},
                                           {"c", "1", "ann", "T5"},
                                           {"d", "1", "ann", "T6"}});
  EXPECT_EQ(leftOut, 2u);  // "big" past the bytes, "d" past the entries; "a" again replaces
  std::map<std::string, std::string> held;
  // Author and time are compared too, since a restore must keep the time it is given, where a set
  // with an empty time gets a new one.
  for (const PadEntry& entry : pad.snapshot()) held[entry.key] = entry.value + " " + entry.author + " " + entry.updatedAt;
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"a", "12 bob T3"}, {"b", "1 ann T4"}, {"c", "1 ann T5"}}));
  EXPECT_EQ(bounded.announcements(), 0u);

  std::size_t changes = 0;
  // Registered after the restore, so the count covers only what follows: the replacement of "a"
  // and the removal of "b".
  pad.onChange([&changes] { ++changes; });
  EXPECT_TRUE(pad.set({"a", "1", "ann", ""}));
  EXPECT_FALSE(pad.set({"e", "1", "ann", ""}));  // refused: no change
  pad.remove("missing");
  pad.remove("b");
  EXPECT_EQ(changes, 2u);
}

}  // namespace
}  // namespace palaverly::services
