// The WebSocket protocol over a real connection: control frames answered, violations closed
// with the code that says which, frames sent in the same write as the handshake request; the
// page leaves the room whichever way its connection ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "support/http_client.hpp"
#include "support/prometheus_text.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;

std::string masked(unsigned char first, const std::string& payload) {
  static constexpr unsigned char kMask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string out(1, static_cast<char>(first));
  out += static_cast<char>(0x80 | payload.size());  // the cases here stay under 126 bytes
  out.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return out;
}

std::string closeCode(std::uint16_t code) {
  return std::string{static_cast<char>(0x88), 2, static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

struct Case {
  const char* name;
  std::string frames;    // sent by the page
  bool withRequest;      // in the same write as the handshake request
  std::string expected;  // everything the server sends after its 101, until it closes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The server's frames but the one that tells the room of the page's arrival, which comes
// whenever the room's frames of presence go out, maybe after the answers.
std::string withoutPresence(const std::string& sent) {
  std::string kept;
  std::size_t at = 0;
  while (at + 2 <= sent.size()) {
    std::size_t length = static_cast<unsigned char>(sent[at + 1]) & 0x7F;
    std::size_t head = 2;
    if (length == 126 && at + 4 <= sent.size()) {
      length = (static_cast<std::size_t>(static_cast<unsigned char>(sent[at + 2])) << 8) |
               static_cast<unsigned char>(sent[at + 3]);
      head = 4;
    }
    const std::string frame = sent.substr(at, head + length);
    if (frame.find(R"(,"user":"raw","text":"online","kind":"presence"})") == std::string::npos) kept += frame;
    at += head + length;
  }
  return kept + sent.substr(std::min(at, sent.size()));
}

class WebSocketProtocol : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  ServerProcess server;
};

TEST_P(WebSocketProtocol, AnswersAndClosesAsTheFramesCallFor) {
  const Case& c = GetParam();
  auto connection = HttpConnection::connect(server.port());
  ASSERT_TRUE(connection);
  std::string request = formatRequest(server.port(), "GET", "/ws?user=raw", "",
                                      {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                       {"Sec-WebSocket-Version", "13"}});
  if (c.withRequest) request += c.frames;
  ASSERT_TRUE(connection->send(request));
  ASSERT_EQ(connection->readResponse().status, 101);
  if (!c.withRequest) {
    ASSERT_TRUE(connection->send(c.frames));
  }
  EXPECT_EQ(withoutPresence(connection->readAvailable(10s)), c.expected);
  EXPECT_EQ(scrapeUntilEqual(server.port(), "palaverly_pages_connected", 0), 0);

  // The room goes on for everyone else.
  auto page = WsClient::connect(server.port(), "/ws?user=after");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->sendText(R"({"text":"still here"})"));
  auto echoed = page->read();
  ASSERT_TRUE(echoed);
  EXPECT_NE(echoed->find("still here"), std::string::npos) << *echoed;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WebSocketProtocol,
    ::testing::Values(
        Case{"PingAnsweredThenCloseEchoed", masked(0x89, "hi") + masked(0x88, "\x03\xE8"), false,
             std::string("\x8A\x02hi", 4) + closeCode(1000)},
        Case{"FramesInTheRequestsWrite", masked(0x89, "early") + masked(0x88, "\x0F\xA0"), true,
             std::string("\x8A\x05" "early", 7) + closeCode(4000)},
        Case{"UnmaskedFrame", std::string("\x81\x02hi", 4), false, closeCode(1002)},
        Case{"ReservedBits", masked(0xC1, "hi"), false, closeCode(1002)},
        Case{"TextNotUtf8", masked(0x81, "\xFF"), false, closeCode(1007)},
        Case{"InvalidCloseCode", masked(0x88, "\x03\xED"), false, closeCode(1002)},
        Case{"MessageOverTheLimit", std::string("\x81\xFF\x00\x00\x00\x00\x01\x00\x00\x01", 10) + "mask", false,
             closeCode(1009)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palaverly::testing
