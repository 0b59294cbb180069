// An agent turn end to end inside the process: the room is a real hub with pages that are not
// sockets, the gateway a function that answers, fails or throws.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "agents/dispatch.hpp"
#include "agents/gateway_pool.hpp"
#include "support/fake_page.hpp"

namespace palaverly::agents {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::FakePage;

// Each frame as "user [kind]: text", without the timestamp.
std::vector<std::string> seen(FakePage& page) {
  static const std::regex fields(R"re("user":"([^"]*)","text":"((?:[^"\\]|\\.)*)"(?:,"room":"[^"]*")?(?:,"kind":"([^"]*)")?)re");
  std::vector<std::string> out;
  for (const auto& payload : page.payloads()) {
    std::smatch match;
    if (!std::regex_search(payload, match, fields)) continue;
    std::string kind = match[3].matched ? " [" + match[3].str() + "]" : "";
    out.push_back(match[1].str() + kind + ": " + match[2].str());
  }
  return out;
}

enum class Gateway { answers, skips, fails, throws };

base::HttpFetch gatewayThat(Gateway behaviour) {
  return [behaviour](base::HttpClientRequest, std::chrono::milliseconds) -> asio::awaitable<base::HttpClientResult> {
    switch (behaviour) {
      case Gateway::answers:
        co_return base::HttpClientResponse{200, {}, R"({"choices":[{"message":{"content":"hello alice"}}]})"};
      case Gateway::skips:
        co_return base::HttpClientResponse{200, {}, R"({"choices":[{"message":{"content":" _skip\n"}}]})"};
      case Gateway::fails:
        co_return base::HttpClientError{base::HttpClientFailure::exchange, "connection refused"};
      case Gateway::throws:
        throw std::runtime_error("out of luck");
    }
    co_return base::HttpClientError{base::HttpClientFailure::request, "unreachable"};
  };
}

struct TurnCase {
  const char* name;
  Gateway gateway;
  std::vector<std::string> frames;  // what a page sees after alice's direct message
};

void PrintTo(const TurnCase& c, std::ostream* out) { *out << c.name; }

class DirectTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(DirectTurn, ShowsItsIndicatorAndEndsIt) {
  const fs::path log = fs::temp_directory_path() / ("palaverly-turn-" + std::to_string(::getpid()) + ".log");
  fs::remove(log);
  auto hub = chat::openHub(log.string());
  ASSERT_TRUE(hub) << hub.error().message;
  const AgentRegistry registry("here", "there");
  GatewayPool pool(gatewayThat(GetParam().gateway));
  pool.registerGateway("here", {"http://gateway", "token"});
  asio::io_context ioc;
  Dispatcher dispatcher(**hub, registry, InvocationSettings{&pool, "system", "/nonexistent-tool"}, "Orvik", {},
                        ioc.get_executor());
  (*hub)->setAgentDispatch(&dispatcher);
  auto page = std::make_shared<FakePage>();
  auto membership = (*hub)->join(page, "alice");

  chat::Message message;
  message.timestamp = "2025-01-31 09:05:07";
  message.user = "alice";
  message.text = "hi";
  message.room = "dm:alice-zarel";
  (*hub)->post(message, chat::Handoff::fromPage());
  ioc.run();

  EXPECT_EQ(seen(*page), GetParam().frames);
  fs::remove(log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectTurn,
    ::testing::Values(
        TurnCase{"Answers", Gateway::answers, {"alice: hi", "Zarel [thinking]: ", "Zarel: hello alice"}},
        TurnCase{"Skips", Gateway::skips, {"alice: hi", "Zarel [thinking]: ", "Zarel [thinking-done]: "}},
        TurnCase{"Fails", Gateway::fails,
                 {"alice: hi", "Zarel [thinking]: ", "Zarel: [error: http: connection refused]"}},
        // An exception is shown as a failed invocation is, so the page's indicator ends too.
        TurnCase{"Throws", Gateway::throws, {"alice: hi", "Zarel [thinking]: ", "Zarel: [error: out of luck]"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palaverly::agents
