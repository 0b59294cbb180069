#include "services/notification.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace palaverly::services {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;

struct PreviewCase {
  const char* name;
  std::string text;
  std::string expected;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the struct as raw bytes.
void PrintTo(const PreviewCase& c, std::ostream* out) { *out << c.name; }

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class CutPreview : public ::testing::TestWithParam<PreviewCase> {};

// The limit counts bytes, not characters, and the three dots come on top, so a cut preview is 203
// bytes long.
TEST_P(CutPreview, KeepsTheFirst200Bytes) { EXPECT_EQ(cutPreview(GetParam().text), GetParam().expected); }

// In InsideThreeByteChar the text is 70 * 3 = 210 bytes. 66 whole characters take 198, which
// leaves two bytes of the next one before the dots.
INSTANTIATE_TEST_SUITE_P(Cases, CutPreview,
                         ::testing::Values(PreviewCase{"Empty", "", ""},
                                           PreviewCase{"Exactly200", std::string(200, 'a'), std::string(200, 'a')},
                                           PreviewCase{"Of201", std::string(201, 'a'), std::string(200, 'a') + "..."},
                                           // 2-byte characters: 100 of them fill the 200 bytes exactly.
                                           PreviewCase{"TwoByteChars", repeated("\xc3\xa9", 150),
                                                       repeated("\xc3\xa9", 100) + "..."},
                                           // 3-byte characters: the cut falls after the first two bytes of the 67th.
                                           PreviewCase{"InsideThreeByteChar", repeated("\xe2\x82\xac", 70),
                                                       repeated("\xe2\x82\xac", 66) + "\xe2\x82" + "..."}),
                         [](const auto& info) { return std::string(info.param.name); });

// The notifier is a temporary and is gone when this returns, before the caller runs ioc. Work that
// notifyOwner starts must therefore hold its own settings and texts.
void notify(boost::asio::io_context& ioc, NotificationSettings settings, std::string from, std::string text) {
  OwnerNotifier(ioc.get_executor(), std::move(settings), net::fetch).notifyOwner(std::move(from), std::move(text));
}

TEST(NotifyOwner, PostsThePreviewWithTitleTokenAndLink) {
  FakeHttpServer server;
  boost::asio::io_context ioc;
  const std::string text = std::string(250, 'x');
  notify(ioc, NotificationSettings{server.url() + "/palaverly-topic", "tk_123", "https://chat.example/room", 5s},
         "Zo\xc3\xab", text);
  ioc.run();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/palaverly-topic");
  // Only the text is cut, not the name before it: 6 bytes of name, colon and blank, 200 of text
  // and 3 dots make 209, which is also the expected Content-Length.
  EXPECT_EQ(request.body, "Zo\xc3\xab: " + std::string(200, 'x') + "...");
  const testing::FakeHeaders expected{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                      {"Title", "palaverly \xe2\x80\x94 Zo\xc3\xab"},
                                      {"Authorization", "Bearer tk_123"},
                                      {"Click", "https://chat.example/room"},
                                      {"Content-Length", std::to_string(request.body.size())},
                                      {"User-Agent", "palaverly"},
                                      {"Connection", "close"}};
  // The whole list is compared, order and spelling included, so an additional header fails the
  // test too.
  EXPECT_EQ(request.headers, expected);
  EXPECT_TRUE(request.headerValues("Content-Type").empty());
}

TEST(NotifyOwner, WithoutTopicNothingStarts) {
  boost::asio::io_context ioc;
  notify(ioc, NotificationSettings{"", "t", "c", 5s}, "a", "b");
  // run() returns the number of handlers it executed; zero shows that not even a task was queued.
  EXPECT_EQ(ioc.run(), 0u);
}

// A topic that is no URL fails before anything is sent; nobody hears of it, the process log
// included, and the caller has long gone on.
TEST(NotifyOwner, BadTopicSendsNothingAndLogsNothing) {
  FakeHttpServer server;
  boost::asio::io_context ioc;
  ::testing::internal::CaptureStderr();
  // The blank in the scheme spoils the URL while the rest names the live server, so a lenient
  // parser would show up as a recorded request.
  notify(ioc, NotificationSettings{"ht tp://127.0.0.1:" + std::to_string(server.port()) + "/x", "t", "c", 5s}, "a",
         "b");
  ioc.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server.requestCount(), 0u);
}

// The server's stop: a notification whose topic never answers is abandoned, its connection
// closed, well before its timeout; one asked for afterwards never starts.
TEST(NotifyOwner, AStopAbandonsTheRequestUnderWayAndStartsNoOther) {
  FakeHttpServer server([](const testing::RecordedRequest&) {
    testing::FakeAnswer answer;
    answer.stallAfter = 0;
    return answer;
  });
  boost::asio::io_context ioc;
  OwnerNotifier notifier(ioc.get_executor(), NotificationSettings{server.url() + "/topic", "t", "c", 60s},
                         net::fetch);
  notifier.notifyOwner("a", "first");
  std::optional<bool> ended;
  // The loop runs until the stop has answered: the request under way may be the client's work
  // on threads of its own, which would leave the loop nothing to wait for.
  auto work = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  ASSERT_TRUE(server.waitForRequests(1));
  const auto began = std::chrono::steady_clock::now();
  boost::asio::co_spawn(
      ioc,
      [](OwnerNotifier& notifier, std::optional<bool>& ended) -> boost::asio::awaitable<void> {
        ended = co_await notifier.stop(5s);
        notifier.notifyOwner("a", "after the stop");
      }(notifier, ended),
      [&work](std::exception_ptr) { work.reset(); });
  runner.join();
  EXPECT_EQ(ended, true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(server.waitUntilIdle());
  EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
}  // namespace palaverly::services
