// A chat log on a file system that fills up: appends fail part-way, the room goes on, and once
// there is room again every line of chat.log is a whole line. Needs root to mount a small tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "chat/chat_log.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace palaverly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tmpfs of a few MiB, mounted for the test and gone with it.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

int post(std::uint16_t port, const std::string& text) {
  return httpRequest(port, "POST", "/api/send", R"({"from":"bob","text":")" + text + R"("})").status;
}

TEST(FullDisk, AFailedAppendLeavesOnlyWholeLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir mountPoint;
  SmallFileSystem small(mountPoint.path() / "small");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path log = mountPoint.path() / "small" / "chat.log";
  const fs::path filler = mountPoint.path() / "small" / "filler";

  ServerProcess server;
  fs::create_symlink(log, server.dir() / "chat.log");
  ASSERT_TRUE(server.start());
  // All but a few KiB taken, so that the log fills after a few messages, one of them part-way.
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  fs::resize_file(filler, fs::file_size(filler) - 6000);
  const std::string text = std::string(1500, 'x') + "\\nsecond line";
  int posted = 0;
  for (; posted < 50 && httpRequest(server.port(), "GET", "/healthz").status == 200; ++posted) {
    ASSERT_EQ(post(server.port(), text), 200);
  }
  ASSERT_LT(posted, 50) << "the log never filled";
  EXPECT_TRUE(server.waitForLog("chat log not written: "));

  fs::remove(filler);
  ASSERT_EQ(post(server.port(), "after space freed"), 200);
  EXPECT_EQ(httpRequest(server.port(), "GET", "/healthz").status, 200);

  const std::string content = readFile(log);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  std::istringstream lines(content);
  std::size_t messages = 0;
  for (std::string line; std::getline(lines, line);) {
    if (chat::isContinuationLine(line)) {
      EXPECT_EQ(line, " second line");
      continue;
    }
    const auto message = chat::parseLogLine(line);
    ASSERT_TRUE(message) << "not a whole line: " << line.substr(0, 80);
    EXPECT_EQ(message->user, "bob");
    EXPECT_TRUE(message->text == std::string(1500, 'x') || message->text == "after space freed")
        << message->text.substr(0, 80);
    ++messages;
  }
  EXPECT_GE(messages, 2u);
  EXPECT_TRUE(content.ends_with("] [bob] after space freed\n"));
}

}  // namespace
}  // namespace palaverly::testing
