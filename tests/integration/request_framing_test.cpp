// Where a request's body ends (RFC 9112, section 6), over a real socket. Each case sends a head
// and its body, and right behind them, on the same connection, a whole POST /api/send: served
// after a sound framing, it must never be served after one the server refuses, which is how a
// request hides inside another's body when a proxy in front frames it differently.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace palaverly::testing {
namespace {

using namespace std::chrono_literals;

struct FramingCase {
  std::string name;
  std::string fields;  // the head's fields after Host, each with its CRLF
  std::string body;    // as sent, framing included
  int status;          // the answer to the request
  bool served;         // whether the request behind it is served
  std::string version = "HTTP/1.1";
};

const std::string kPad = R"({"key":"k","value":"v","author":"ann"})";

std::string chunkedPad() { return "26\r\n" + kPad + "\r\n0\r\n\r\n"; }

std::string sendRequest(std::uint16_t port, const std::string& marker) {
  return formatRequest(port, "POST", "/api/send", R"({"from":"eve","text":")" + marker + R"("})");
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RequestFraming, OnlyASoundFramingIsReadAndNothingHidesBehindARefusedOne) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const std::uint16_t port = server.port();
  // The smuggling case: a coding the server does not know, read as no body, would leave the
  // hidden request to be served next.
  const std::string hidden = sendRequest(port, "smuggled via TE desync");
  const std::string len = "Content-Length: " + std::to_string(kPad.size()) + "\r\n";
  const FramingCase cases[] = {
      {"length", len, kPad, 200, true},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunkedPad(), 200, true},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", chunkedPad(), 200, true},
      {"chunked after an empty element", "Transfer-Encoding: , chunked\r\n", chunkedPad(), 200, true},
      {"chunk extension", "Transfer-Encoding: chunked\r\n", "26;name=value\r\n" + kPad + "\r\n0\r\n\r\n", 200, true},
      {"trailer", "Transfer-Encoding: chunked\r\n", "26\r\n" + kPad + "\r\n0\r\nX-Trailer: 1\r\n\r\n", 200, true},
      {"chunks split", "Transfer-Encoding: chunked\r\n",
       "6\r\n" + kPad.substr(0, 6) + "\r\n20\r\n" + kPad.substr(6) + "\r\n0\r\n\r\n", 200, true},

      {"gzip alone", "Transfer-Encoding: gzip\r\n", hidden, 501, false},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedPad(), 501, false},
      {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedPad(), 501,
       false},
      {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", hidden, 501, false},
      {"identity", "Transfer-Encoding: identity\r\n", hidden, 501, false},
      {"gzip with a length", "Transfer-Encoding: gzip\r\n" + len, kPad, 400, false},
      {"chunked, then a length", "Transfer-Encoding: chunked\r\n" + len, chunkedPad(), 400, false},
      {"a length, then chunked", len + "Transfer-Encoding: chunked\r\n", chunkedPad(), 400, false},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunkedPad(), 400, false},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedPad(), 400,
       false},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", chunkedPad(), 400, false},
      {"no coding", "Transfer-Encoding: ,\r\n", hidden, 400, false},
      {"not a token", "Transfer-Encoding: \"chunked\"\r\n", chunkedPad(), 400, false},
      {"blank before the colon", "Transfer-Encoding : chunked\r\n", chunkedPad(), 400, false},
      {"in HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunkedPad(), 400, false, "HTTP/1.0"},
      {"chunk size not hex", "Transfer-Encoding: chunked\r\n", "zz\r\n" + kPad + "\r\n0\r\n\r\n", 400, false},
      {"chunk size overflows", "Transfer-Encoding: chunked\r\n", "10000000000000026\r\n" + kPad + "\r\n0\r\n\r\n", 400,
       false},
      {"chunk longer than its size", "Transfer-Encoding: chunked\r\n", "20\r\n" + kPad + "\r\n0\r\n\r\n", 400, false},
      {"chunk size ended by a bare LF", "Transfer-Encoding: chunked\r\n", "26\n" + kPad + "\r\n0\r\n\r\n", 400, false},
      {"two lengths that differ", len + "Content-Length: 1\r\n", kPad, 400, false},
      {"a signed length", "Content-Length: +38\r\n", kPad, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = HttpConnection::connect(port);
    ASSERT_TRUE(connection);
    const std::string marker = "behind " + c.name;
    const std::string head = "POST /api/pad " + c.version + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                             (c.version == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "") + c.fields + "\r\n";
    ASSERT_TRUE(connection->send(head + c.body + sendRequest(port, marker)));
    HttpReply reply = connection->readResponse();
    EXPECT_EQ(reply.status, c.status) << reply.describe();
    if (c.served) {
      HttpReply next = connection->readResponse();
      EXPECT_EQ(next.status, 200) << next.describe();
    } else {
      EXPECT_EQ(reply.header("Connection"), "close");
      EXPECT_TRUE(connection->peerClosed(5s));
      EXPECT_EQ(connection->readAvailable(10ms), "") << "answered more than once";
    }
  }
  const std::string log = fileText(server.dir() / "chat.log");
  for (const auto& c : cases) {
    EXPECT_EQ(log.find("behind " + c.name) != std::string::npos, c.served) << c.name << "\n" << log;
  }
  EXPECT_EQ(log.find("smuggled"), std::string::npos) << log;
}

}  // namespace
}  // namespace palaverly::testing
