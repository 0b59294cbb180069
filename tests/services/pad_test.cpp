#include "services/pad.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/fake_page.hpp"
#include "support/result_value.hpp"

namespace palaverly::services {
namespace {

namespace fs = std::filesystem;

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
  auto membership = (*hub)->join(page, "reader");
  Pad pad(**hub);

  pad.set({"b", "1", "bob", ""});
  pad.set({"a", "<x>", "ann", ""});
  pad.set({"b", "2", "bob", ""});
  pad.remove("a");
  pad.remove("missing");

  const auto entries = pad.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "2");
  EXPECT_EQ(entries[0].updatedAt.size(), 19u);
  const auto frames = page->payloads();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[1].find(R"("user":"ann","text":"pad/a = \u003cx\u003e","kind":"status")"), std::string::npos)
      << frames[1];
  EXPECT_EQ(fs::file_size(log), 0u);  // the chat log never sees the pad
  fs::remove(log);
}

}  // namespace
}  // namespace palaverly::services
