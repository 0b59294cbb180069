/*
 * Checks the conversion of a time value to local "YYYY-MM-DD hh:mm:ss" text under several time
 * zones. The zone is process-wide state, so the fixture saves TZ before each test and restores it
 * afterwards.
 */
#include "base/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace palaverly::base {
namespace {

// Pins the local time zone for a test and puts the process's own back afterwards.
class FixedZone : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer getenv returned.
    if (const char* zone = std::getenv("TZ")) saved_ = zone;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case TearDown removes it again.
  std::optional<std::string> saved_;
};

TEST_F(FixedZone, LocalTimeWithPaddedFields) {
  // POSIX zone offsets count westwards: "JST-9" is nine hours ahead of UTC, so 09:05:07 becomes
  // 18:05:07, and "EST5" five behind, giving 04:05:07.
  const std::tuple<const char*, std::time_t, const char*> cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC0", 1738314307, "2025-01-31 09:05:07"},
      {"UTC0", 946684799, "1999-12-31 23:59:59"},
      {"UTC0", 951825600, "2000-02-29 12:00:00"},
      {"UTC0", 253402300800, "10000-01-01 00:00:00"},
      {"JST-9", 1738314307, "2025-01-31 18:05:07"},
      {"EST5", 1738314307, "2025-01-31 04:05:07"},
      {"EST5", 0, "1969-12-31 19:00:00"},
  };
  for (const auto& [zone, when, text] : cases) {
    useZone(zone);
    EXPECT_EQ(timestampText(when), text) << zone << " " << when;
  }
}

TEST_F(FixedZone, NowHasTheSameShape) {
  useZone("UTC0");
  const std::time_t before = std::time(nullptr);
  const std::string now = timestampNow();
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << now;
  // The second may change during the call, so either neighbouring reading is accepted.
  EXPECT_TRUE(now == timestampText(before) || now == timestampText(after)) << now;
}

}  // namespace
}  // namespace palaverly::base
