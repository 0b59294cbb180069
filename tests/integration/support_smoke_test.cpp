// The test support proven against a throwaway listener of our own, and the child-process
// runner against ordinary system programs, so that integration tests can trust both.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace palaverly::testing {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the HTTP, WebSocket and child-process helpers against peers whose behaviour is fixed in
// advance. A loopback server on its own thread hands out exact bytes, echoes requests or runs
// WebSocket sessions, so a client helper's result can be compared with what was really sent. The
// process tests run programs such as sleep, tail and ls in the server's place; where such a
// program must count as started, the loopback server supplies the port that accepts connections.
// Waits are timed against limits well apart from their deadlines, so a helper that ignores its
// deadline, or sleeps through an early end, fails.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 40 messages of 65,536 bytes make 2,621,440 bytes of payload; frame headers come on top, which is
// why the stalled client's test asks for more than the product.
constexpr std::size_t kFloodMessages = 40;
constexpr std::size_t kFloodMessageBytes = 64 * 1024;

// A canned answer: the exact bytes, then either a close or the next request.
struct Canned {
  std::string bytes;
  // Must be false when the test sends further requests on the connection or expects silence
  // instead of a close.
  bool closeAfter = true;
};

// A loopback server on its own thread. Canned targets get their bytes; /ws... targets become
// WebSocket sessions (/ws echoes, /ws-bye says bye and closes with 1008, /ws-flood sends a few
// MB and drops the connection, /ws-drop drops it when anything arrives, /ws-mute never
// answers); anything else gets its own request back as the body.
class FakeServer {
 public:
  // The acceptor is bound and listening before the thread starts, so port() is valid and clients
  // can connect as soon as the constructor returns. The accept loop is spawned before run(), which
  // would otherwise find no work and return at once.
  explicit FakeServer(std::map<std::string, Canned> routes = {})
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        routes_(std::move(routes)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    // stop() makes run() return even while sessions wait for input, so join() cannot hang on a
    // client that never closes. The suspended sessions are destroyed later, together with io_.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // kTuple returns the error code as the first element instead of throwing, so each coroutine
      // here can end quietly when its peer goes away.
      auto [error, socket] = co_await acceptor_.async_accept(kTuple);
      if (error) co_return;
      // Each connection gets its own coroutine, so a silent one does not hold up the next. All of
      // them run on the single thread and need no locks.
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  static std::size_t contentLength(std::string_view head) {
    std::size_t at = head.find("\r\nContent-Length: ");
    // 18 is the length of the searched text, CRLF included. The number ends at the first
    // non-digit, and a missing field counts as 0. The match is case-sensitive.
    return at == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(at + 18)));
  }

  static asio::awaitable<void> closeGracefully(tcp::socket& socket) {
    boost::system::error_code ignored;
    // Only the sending side is shut down: the client sees the end of the answer while its own
    // bytes can still be read here.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the client's close, so that unread request bytes never turn our close into a
    // reset that could destroy the answer before the client has read it.
    char sink[4096];
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
      // The client's close arrives as an error too, so this is the normal way out. The caller then
      // drops the socket.
      if (error) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    // Outlives each round of the loop, because pipelined requests may arrive in one read and the
    // surplus belongs to the next round.
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
      std::size_t headerEnd;
      // Reads until the header and the announced body are both complete. The size test runs only
      // once the blank line is found, as npos + 4 would wrap round. With the blank line at 60 and
      // a Content-Length of 4, it waits for 60 + 4 + 4 = 68 bytes.
      while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos ||
             buffer.size() <
                 headerEnd + 4 + contentLength(std::string_view(buffer).substr(0, headerEnd + 2))) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (error) co_return;
        buffer.append(chunk, n);
      }
      std::size_t total =
          headerEnd + 4 + contentLength(std::string_view(buffer).substr(0, headerEnd + 2));
      std::string request = buffer.substr(0, total);
      buffer.erase(0, total);
      std::size_t targetStart = request.find(' ') + 1;
      // The target lies between the first two spaces: in "GET /echo HTTP/1.1" it starts at 4 and
      // the next space is at 9, which gives five characters.
      std::string target =
          request.substr(targetStart, request.find(' ', targetStart) - targetStart);

      // Canned routes are looked up before the /ws prefix, so a test can have a handshake refused
      // by giving its target a route.
      if (auto route = routes_.find(target); route != routes_.end()) {
        // Empty bytes send nothing: with closeAfter set the client sees a close without an answer,
        // and without it plain silence.
        co_await asio::async_write(socket, asio::buffer(route->second.bytes), kTuple);
        if (route->second.closeAfter) co_return co_await closeGracefully(socket);
        continue;
      }
      if (target.starts_with("/ws")) {
        // The handshake has already been taken from the socket, so it must be handed on, along
        // with anything that arrived behind it.
        co_return co_await webSocket(std::move(socket), request + buffer, target);
      }
      std::string echo = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) +
                         "\r\n\r\n" + request;
      co_await asio::async_write(socket, asio::buffer(echo), kTuple);
      // Looks for the exact spelling in the whole request. Without that line the connection stays
      // open and the loop waits for another request.
      if (request.find("\r\nConnection: close\r\n") != std::string::npos) {
        co_return co_await closeGracefully(socket);
      }
    }
  }

  static asio::awaitable<void> webSocket(tcp::socket socket, std::string received,
                                         std::string target) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    // The accept reads the request from the given bytes instead of the socket. `received` is a
    // by-value parameter, so it lives in the coroutine frame and is still valid after this
    // suspends.
    auto [accepted] = co_await ws.async_accept(asio::buffer(received), kTuple);
    if (accepted) co_return;
    if (std::size_t at = received.find("\r\nX-Probe: "); at != std::string::npos) {
      std::string probe =
          "probe:" + received.substr(at + 11, received.find("\r\n", at + 2) - at - 11);
      co_await ws.async_write(asio::buffer(probe), kTuple);
    }
    if (target == "/ws-bye") {
      co_await ws.async_write(asio::buffer(std::string_view("bye")), kTuple);
      // Completes after the client has answered the close or the connection has failed, so the
      // socket is not dropped in the middle of the closing handshake.
      co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error), kTuple);
      co_return;
    }
    if (target == "/ws-drop" || target == "/ws-mute") {
      // Reads bytes below the WebSocket layer, so a close frame gets no answer.
      char sink[4096];
      for (;;) {
        auto [error, n] = co_await ws.next_layer().async_read_some(asio::buffer(sink), kTuple);
        // For /ws-drop the first bytes end the coroutine and destroy the socket with it. For
        // /ws-mute bytes are thrown away until the client leaves.
        if (error || target == "/ws-drop") co_return;
      }
    }
    if (target == "/ws-flood") {
      std::string block(kFloodMessageBytes, 'f');
      for (std::size_t i = 0; i < kFloodMessages; ++i) {
        // A client that does not read fills the TCP buffers and leaves this write suspended, so
        // the flood ends only if the client keeps draining or disconnects.
        auto [error, n] = co_await ws.async_write(asio::buffer(block), kTuple);
        if (error) co_return;
      }
      boost::system::error_code ignored;
      // Closes the TCP socket directly, so the client gets an end of stream without a close frame.
      ws.next_layer().close(ignored);
      co_return;
    }
    for (;;) {
      // A fresh buffer each round: read appends, so a shared one would echo earlier messages
      // again.
      boost::beast::flat_buffer message;
      auto [error, n] = co_await ws.async_read(message, kTuple);
      // Beast answers a client's close frame inside the read and then reports an error, so the
      // closing handshake is already done here.
      if (error) co_return;
      // Answers in the kind received. Sending binary bytes such as 0xff as text would be invalid
      // UTF-8 and make the reader fail.
      ws.text(ws.got_text());
      co_await ws.async_write(message.data(), kTuple);
    }
  }

  // Declared first because acceptor_ is built from it; being destroyed last, it also outlives the
  // acceptor.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  const std::map<std::string, Canned> routes_;
  std::thread thread_;
};

template <typename Action>
std::chrono::milliseconds timed(Action action) {
  // steady_clock is not moved by changes to the system time, so the limits in the tests stay
  // meaningful.
  auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// ---- HTTP responses: every framing a server may use, and the faults a strict reader catches.

struct FramingCase {
  std::string name;
  // Reaches the reader as well as the server: a reply to HEAD has no body whatever its
  // Content-Length says.
  std::string method;
  std::string response;
  int status;         // checked when no error is expected
  std::string body;   // likewise
  std::string error;  // expected part of the error; empty: the reply must be whole
};

class HttpFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(HttpFramingTest, ReadsOneResponse) {
  const FramingCase& c = GetParam();
  // The default closeAfter closes the connection after the bytes. "UntilClose" needs that as its
  // end marker, and the truncated cases need it to fail at once instead of at a deadline.
  FakeServer server({{"/case", Canned{c.response}}});
  HttpReply reply = httpRequest(server.port(), c.method, "/case");
  if (c.error.empty()) {
    EXPECT_TRUE(reply.ok()) << reply.describe();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // raw must hold every byte received, including chunk sizes and trailers that body leaves out.
    EXPECT_EQ(reply.raw, c.response);
  } else {
    // Only the error is checked here, so the 0 and the empty body in the failing rows are fillers.
    EXPECT_THAT(reply.error, HasSubstr(c.error)) << reply.describe();
  }
}

// The chunks of 5 and 6 bytes join to "hello world". The first size carries an extension and a
// trailer follows the zero chunk, so the reader must pass over both without putting them in the
// body.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";

// The first seven rows are whole replies and the other nine must be refused. The 304 row announces
// 10 bytes but by the rules of HTTP carries none. "2OO" contains letters, not zeros, and two
// Content-Length fields are refused even when they agree. The names become parts of test names, so
// they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFramingTest,
    ::testing::Values(
        FramingCase{"ContentLength", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
                    200, "hello", ""},
        FramingCase{"Chunked", "GET", kChunked, 200, "hello world", ""},
        FramingCase{"UntilClose", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil close", 200, "until close",
                    ""},
        FramingCase{"EmptyReason", "GET", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", 404, "",
                    ""},
        FramingCase{"NoContent", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
        FramingCase{"NotModifiedHasNoBody", "GET",
                    "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, "", ""},
        FramingCase{"HeadHasNoBody", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200,
                    "", ""},
        FramingCase{"NoResponse", "GET", "", 0, "", "no response: the server closed"},
        FramingCase{"ClosedInsideBody", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                    0, "", "body of 10 bytes: the server closed"},
        FramingCase{"MalformedStatus", "GET", "HTTP/1.1 2OO OK\r\n\r\n", 0, "",
                    "malformed status line"},
        FramingCase{"HeaderWithoutColon", "GET", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", 0, "",
                    "malformed header line"},
        FramingCase{"BareLineFeeds", "GET", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", 0, "",
                    "incomplete response header"},
        FramingCase{"BadChunkSize", "GET",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "",
                    "malformed chunk size"},
        FramingCase{"ChunkOverrun", "GET",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n",
                    0, "", "not followed by CRLF"},
        FramingCase{"TwoLengths", "GET",
                    "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 0, "",
                    "2 Content-Length fields"},
        FramingCase{
            "LengthAndChunked", "GET",
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            0, "", "both"}),
    [](const auto& info) { return info.param.name; });

TEST(HttpReplyTest, HeadersKeepOrderAndMatchWithoutCase) {
  FakeServer server(
      {{"/headers", Canned{"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Pad: \t padded \t\r\n"
                           "set-cookie: b=2\r\nContent-Length: 0\r\n\r\n"}}});
  HttpReply reply = httpRequest(server.port(), "GET", "/headers");
  ASSERT_TRUE(reply.ok()) << reply.describe();
  // Names keep their spelling and order, and repeated fields stay separate. Spaces and tabs around
  // a value are removed.
  EXPECT_EQ(reply.headers, (HeaderList{{"Set-Cookie", "a=1"},
                                       {"X-Pad", "padded"},
                                       {"set-cookie", "b=2"},
                                       {"Content-Length", "0"}}));
  // Lookup ignores case and returns the first of several matches, so a=1 and not b=2.
  EXPECT_EQ(reply.header("SET-COOKIE"), "a=1");
  EXPECT_EQ(reply.headerCount("Set-Cookie"), 2u);
  // A missing field reads as empty text, just like a field without a value; headerCount tells the
  // two apart.
  EXPECT_EQ(reply.header("Missing"), "");
  EXPECT_EQ(reply.headerCount("Missing"), 0u);
}

TEST(HttpRequestTest, SendsWellFormedRequestWithCallerOverrides) {
  // Without routes the server returns the request itself as the body, so the comparisons below see
  // the exact bytes sent.
  FakeServer server;
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  HttpReply plain = httpRequest(server.port(), "POST", "/echo", "body", {{"X-Extra", "1"}});
  EXPECT_EQ(plain.body, "POST /echo HTTP/1.1\r\nHost: " + host +
                            "\r\nContent-Length: 4\r\nConnection: close\r\nX-Extra: 1\r\n\r\nbody")
      << plain.describe();
  // The caller's "host" replaces the default Host despite the different case, and stands where the
  // caller's fields go, after Connection. A GET without a body gets no Content-Length.
  HttpReply overridden = httpRequest(server.port(), "GET", "/echo", {}, {{"host", "elsewhere"}});
  EXPECT_EQ(overridden.body, "GET /echo HTTP/1.1\r\nConnection: close\r\nhost: elsewhere\r\n\r\n")
      << overridden.describe();
}

TEST(HttpConnectionTest, KeepAlivePipeliningAndClose) {
  // closeAfter is false so that the same connection can carry the requests that follow.
  FakeServer server({{"/chunked", Canned{kChunked, false}}});
  std::uint16_t port = server.port();
  auto connection = HttpConnection::connect(port);
  ASSERT_TRUE(connection);
  // A chunked reply between two others shows that each read takes exactly its own bytes.
  for (std::string target : {"/first", "/chunked", "/second"}) {
    ASSERT_TRUE(connection->send(formatRequest(port, "GET", target))) << connection->error();
    HttpReply reply = connection->readResponse();
    ASSERT_TRUE(reply.ok()) << reply.describe();
    if (target == "/chunked") {
      EXPECT_EQ(reply.body, "hello world");
    } else {
      EXPECT_THAT(reply.body, StartsWith("GET " + target + " HTTP/1.1\r\n"));
    }
  }
  // Both requests leave in one send, so both replies may arrive in one read; the connection must
  // keep the second for the next readResponse.
  ASSERT_TRUE(connection->send(formatRequest(port, "GET", "/third") +
                               formatRequest(port, "GET", "/fourth")));
  EXPECT_THAT(connection->readResponse().body, StartsWith("GET /third "));
  EXPECT_THAT(connection->readResponse().body, StartsWith("GET /fourth "));
  EXPECT_FALSE(connection->peerClosed(50ms));

  // The final true asks for Connection: close, the line that makes the echo branch of the server
  // close after its answer.
  ASSERT_TRUE(connection->send(formatRequest(port, "GET", "/last", {}, {}, true)));
  EXPECT_TRUE(connection->readResponse().ok());
  EXPECT_TRUE(connection->peerClosed());
}

TEST(HttpConnectionTest, InterimResponseIsAReplyOfItsOwn) {
  // One canned answer holds two responses. The 100 has no body, so the first read must stop at its
  // blank line and leave the 201 for the second.
  FakeServer server({{"/upload", Canned{"HTTP/1.1 100 Continue\r\n\r\n"
                                        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
                                        false}}});
  auto connection = HttpConnection::connect(server.port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send(
      formatRequest(server.port(), "POST", "/upload", {}, {{"Expect", "100-continue"}})));
  HttpReply interim = connection->readResponse();
  EXPECT_EQ(interim.status, 100) << interim.describe();
  EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
  HttpReply final = connection->readResponse();
  EXPECT_EQ(final.status, 201) << final.describe();
  EXPECT_EQ(final.body, "ok");
}

TEST(HttpConnectionTest, SilenceEndsAtTheDeadline) {
  FakeServer server({{"/silent", Canned{"", false}}});
  auto connection = HttpConnection::connect(server.port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send(formatRequest(server.port(), "GET", "/silent")));
  HttpReply reply;
  // The deadline is 100 ms; the limit of 2 s leaves room for a slow machine yet still catches a
  // read that ignores its deadline.
  EXPECT_LT(timed([&] { reply = connection->readResponse(false, 100ms); }), 2s);
  EXPECT_THAT(reply.error, HasSubstr("before the deadline"));
  EXPECT_EQ(connection->readAvailable(50ms), "");
  // A missed deadline must not be taken for a close: the server still holds the connection open.
  EXPECT_FALSE(connection->peerClosed(50ms));
}

TEST(HttpConnectionTest, RefusedConnectionIsReported) {
  const ClosedPort refusing;
  const std::uint16_t unused = refusing.port();
  std::string failure;
  // connect reports through a null result and the text parameter, whereas httpRequest puts the
  // failure in the reply's error.
  EXPECT_EQ(HttpConnection::connect(unused, &failure), nullptr);
  EXPECT_THAT(failure, HasSubstr("Connection refused"));
  EXPECT_THAT(httpRequest(unused, "GET", "/").error, HasSubstr("cannot connect"));
}

// ---- WebSocket clients.

TEST(WsClientTest, EchoRoundTripAndClose) {
  FakeServer server;
  auto ws = WsClient::connect(server.port(), "/ws", {{"X-Probe", "seen"}});
  ASSERT_TRUE(ws);
  // The server sends the probe before it starts echoing, so it is the first message and shows that
  // the extra header went out with the handshake.
  EXPECT_EQ(ws->read(), "probe:seen");
  ASSERT_TRUE(ws->sendText("hello")) << ws->error();
  EXPECT_EQ(ws->read(), "hello");
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  std::string binary("\0\x01\xff", 3);
  ASSERT_TRUE(ws->sendBinary(binary)) << ws->error();
  EXPECT_EQ(ws->read(), binary);
  // The pong that answers this must not show up as a message in the reads below.
  EXPECT_TRUE(ws->sendPing()) << ws->error();
  for (std::string text : {"a", "b", "c"}) ASSERT_TRUE(ws->sendText(text));
  EXPECT_THAT(ws->readCount(3), ElementsAre("a", "b", "c"));

  std::optional<std::string> nothing;
  // With no message outstanding, the read must give up near its own 50 ms deadline.
  EXPECT_LT(timed([&] { nothing = ws->read(50ms); }), 2s);
  EXPECT_EQ(nothing, std::nullopt);
  EXPECT_TRUE(ws->readUntilQuiet(50ms).empty());
  // The read that missed its deadline must not have broken the stream.
  ASSERT_TRUE(ws->sendText("after"));
  EXPECT_EQ(ws->read(), "after");
  EXPECT_FALSE(ws->closed());

  EXPECT_TRUE(ws->close()) << ws->error();
  EXPECT_TRUE(ws->closed());
  // After the closing handshake a send must report failure instead of appearing to succeed.
  EXPECT_FALSE(ws->sendText("too late"));
}

TEST(WsClientTest, ServerCloseIsSeenAfterEarlierMessages) {
  FakeServer server;
  auto ws = WsClient::connectHandshakeOnly(server.port(), "/ws-bye");
  ASSERT_TRUE(ws);
  // The close is awaited before anything is read, so the next read shows that a message received
  // ahead of the close is kept.
  EXPECT_TRUE(ws->waitClosed());
  EXPECT_EQ(ws->closeCode(), 1008);
  EXPECT_EQ(ws->read(), "bye");
  std::optional<std::string> after;
  // The deadline is 5 s but the limit is 2 s: on a closed connection read must return at once, not
  // wait its deadline out.
  EXPECT_LT(timed([&] { after = ws->read(5s); }), 2s);
  EXPECT_EQ(after, std::nullopt);
  // Closing a connection that the server has already closed in due form counts as success.
  EXPECT_TRUE(ws->close());
}

TEST(WsClientTest, CloseWithoutAnAnswerFails) {
  FakeServer server;
  auto dropped = WsClient::connectHandshakeOnly(server.port(), "/ws-drop");
  ASSERT_TRUE(dropped);
  // The client's own close frame is the first thing to arrive, and it makes the server drop the
  // connection. No close frame comes back, hence no close code.
  EXPECT_FALSE(dropped->close());
  EXPECT_THAT(dropped->error(), HasSubstr("without an answer to close"));
  EXPECT_EQ(dropped->closeCode(), std::nullopt);

  auto muted = WsClient::connectHandshakeOnly(server.port(), "/ws-mute");
  ASSERT_TRUE(muted);
  // Here the connection stays open and unanswered, so only the deadline can end the wait.
  EXPECT_LT(timed([&] { EXPECT_FALSE(muted->close(100ms)); }), 2s);
  EXPECT_THAT(muted->error(), HasSubstr("no answer to close before the deadline"));
}

TEST(WsClientTest, RefusedHandshakeReportsTheAnswer) {
  // This route takes the handshake before the WebSocket branch sees it, so both kinds of client
  // get an ordinary HTTP refusal.
  FakeServer server(
      {{"/ws-refuse", Canned{"HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nno way"}}});
  std::string failure;
  EXPECT_EQ(WsClient::connect(server.port(), "/ws-refuse", {}, &failure), nullptr);
  EXPECT_THAT(failure, HasSubstr("refused: HTTP 403 Forbidden"));
  EXPECT_THAT(failure, HasSubstr("no way"));
  EXPECT_EQ(StalledWsClient::connect(server.port(), "/ws-refuse", {}, &failure), nullptr);
  EXPECT_THAT(failure, HasSubstr("HTTP 403"));
}

TEST(StalledWsClientTest, SendsFramesAndTellsWhetherTheServerClosed) {
  FakeServer server;
  auto open = StalledWsClient::connect(server.port(), "/ws");
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->sendText("hello"));
  EXPECT_FALSE(open->serverClosed(200ms));
  // The echo arrives as an unmasked server frame, proving the masked frame was understood.
  EXPECT_THAT(open->drained(), HasSubstr("\x81\x05hello"));

  auto flooded = StalledWsClient::connect(server.port(), "/ws-flood");
  ASSERT_TRUE(flooded);
  EXPECT_TRUE(flooded->serverClosed());
  // The drop comes after the last write, so noticing it must not cost any of the bytes that were
  // still on their way.
  EXPECT_GT(flooded->drained().size(), kFloodMessages * kFloodMessageBytes);
}

// ---- Timestamps in frames.

TEST(TimestampTextTest, AcceptsOnlyRealTimes) {
  for (std::string_view valid :
       {"2025-01-31 09:05:07", "2024-02-29 23:59:59", "2000-12-01 00:00:00"}) {
    EXPECT_TRUE(isTimestampText(valid)) << valid;
  }
  // Besides wrong shapes, the list breaks the calendar in one place at a time: 2023 is no leap
  // year, April has 30 days, and second 60 is refused. The trailing space shows that the whole
  // text must match.
  for (std::string_view invalid :
       {"", "2025-01-31T09:05:07", "2025-1-31 09:05:07", "2025-01-31 09:05:07 ",
        "2023-02-29 12:00:00", "2025-13-01 12:00:00", "2025-00-10 12:00:00", "2025-04-31 12:00:00",
        "2025-01-31 24:00:00", "2025-01-31 09:60:00", "2025-01-31 09:05:60",
        "2025-01-3a 09:05:07"}) {
    EXPECT_FALSE(isTimestampText(invalid)) << invalid;
  }
}

TEST(TimestampTextTest, WithoutTimestampReplacesOnlyWellFormedValues) {
  struct Case {
    std::string frame;
    std::string expected;
  };
  // The value is replaced only if a closing quote follows a full 19-character time, so the one
  // with an extra "x" stays. The frame cut off in mid-value must come back unchanged, without
  // reading past its end. In the array, both stamps are replaced.
  for (const Case& c : std::vector<Case>{
           {R"({"a":1,"timestamp":"2025-01-31 09:05:07"})", R"({"a":1,"timestamp":"T"})"},
           {R"([{"timestamp":"2025-01-31 09:05:07"},{"timestamp":"2025-02-01 10:00:00"}])",
            R"([{"timestamp":"T"},{"timestamp":"T"}])"},
           {R"({"timestamp":"yesterday"})", R"({"timestamp":"yesterday"})"},
           {R"({"timestamp":"2025-01-31 09:05:07x"})", R"({"timestamp":"2025-01-31 09:05:07x"})"},
           {R"({"timestamp":"2025-01-31 09:05)", R"({"timestamp":"2025-01-31 09:05)"},
           {R"({"text":"no stamp"})", R"({"text":"no stamp"})"}}) {
    EXPECT_EQ(withoutTimestamp(c.frame), c.expected);
  }
}

// ---- Child processes, with system programs standing in for the server.

const Environment kCLocale = {{"LC_ALL", "C"}};

// The C locale keeps the programs' messages in English, which the tests compare. An environment
// passed here replaces that default entirely, so a caller that needs both copies kCLocale and adds
// to it.
ServerOptions programOptions(std::string program, std::vector<std::string> arguments = {},
                             Environment environment = kCLocale) {
  ServerOptions options;
  options.program = std::move(program);
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  return options;
}

struct RunCase {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
  // Empty when the program could not be run or was stopped at the deadline; the reason is then in
  // the error.
  std::optional<int> exitCode;
  std::string text;  // expected in the log, or in the error when there is no exit code
};

class RunToCompletionTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunToCompletionTest, ReportsHowTheProgramEnded) {
  const RunCase& c = GetParam();
  TempDir dir;
  RunResult result;
  // The 5 s limit is far below the 30 s that sleep asks for, so the 300 ms deadline must really
  // end the program.
  EXPECT_LT(timed([&] {
              result = ServerProcess::runToCompletion(dir.path(), kCLocale, 300ms, c.program,
                                                      c.arguments);
            }),
            5s);
  EXPECT_EQ(result.exitCode, c.exitCode) << result.error << result.log;
  EXPECT_THAT(c.exitCode ? result.log : result.error, HasSubstr(c.text));
}

// ls returns 2 for an operand it cannot find and names it on stderr, so that row checks both the
// exit code and the capture of stderr.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunToCompletionTest,
    ::testing::Values(
        RunCase{"Success", "/bin/true", {}, 0, ""}, RunCase{"Failure", "/bin/false", {}, 1, ""},
        RunCase{"StderrIsCaptured", "/bin/ls", {"no-such-entry"}, 2, "no-such-entry"},
        RunCase{
            "MissingProgram", "no-such-program", {}, std::nullopt, "cannot run no-such-program"},
        RunCase{"KilledAtTheDeadline",
                "/bin/sleep",
                {"30"},
                std::nullopt,
                "still running after 300 ms"}),
    [](const auto& info) { return info.param.name; });

// A set drops order and duplicates, which suits the output of env, whose order the tests do not
// rely on.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(ServerProcessTest, ChildGetsEnvironmentAndDirectory) {
  ServerProcess env(
      programOptions("/usr/bin/env", {}, {{"PALAVERLY_PROBE", "yes"}, {"PATH", std::nullopt}}));
  RunResult result = env.runToCompletion();
  ASSERT_EQ(result.exitCode, 0) << result.error << result.log;
  auto variables = lines(result.output);
  // PORT was not among the options, so it must come from ServerProcess itself and agree with
  // port().
  EXPECT_TRUE(variables.count("PORT=" + std::to_string(env.port()))) << result.output;
  EXPECT_TRUE(variables.count("PALAVERLY_PROBE=yes")) << result.output;
  EXPECT_FALSE(std::any_of(variables.begin(), variables.end(),
                           [](const std::string& line) { return line.starts_with("PATH="); }));

  ServerProcess pwd(programOptions("/bin/pwd"));
  // canonical resolves symbolic links, since the temporary directory may be reached through one
  // while pwd prints the real path.
  EXPECT_EQ(pwd.runToCompletion().output, fs::canonical(pwd.dir()).string() + "\n");
}

std::string fileText(const fs::path& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ServerProcessTest, PreparesTheWorkingDirectoryAsAsked) {
  // Never started: the constructor alone must prepare the directory and choose the port.
  ServerProcess standard;
  EXPECT_EQ(fileText(standard.dir() / "index.html"), kDefaultIndexHtml);
  EXPECT_TRUE(fs::is_directory(standard.dir() / "uploads"));
  EXPECT_NE(standard.port(), 0);

  ServerOptions ownOptions;
  ownOptions.indexHtml = "<p>mine</p>";
  ownOptions.createUploads = false;
  ServerProcess own(ownOptions);
  EXPECT_EQ(fileText(own.dir() / "index.html"), "<p>mine</p>");
  EXPECT_FALSE(fs::exists(own.dir() / "uploads"));

  ServerOptions bareOptions;
  bareOptions.environment["PORT"] = "not-a-port";
  bareOptions.indexHtml = std::nullopt;
  ServerProcess bare(bareOptions);
  EXPECT_FALSE(fs::exists(bare.dir() / "index.html"));
  EXPECT_EQ(bare.port(), 0);
  // With an unusable PORT, port() is 0 and start() must fail instead of waiting for connections.
  EXPECT_FALSE(bare.start());
}

TEST(ServerProcessTest, PortFollowsAGivenPort) {
  struct Case {
    std::optional<std::string> given;
    std::uint16_t port;
  };
  // Unset and empty both mean the server's default. 65536 is one above the highest port, and
  // "12ab" must not be read as 12; what is no usable port gives 0.
  for (const Case& c : std::vector<Case>{{"8123", 8123},
                                         {std::nullopt, kServerDefaultPort},
                                         {"", kServerDefaultPort},
                                         {"0", 0},
                                         {"65536", 0},
                                         {"-1", 0},
                                         {"12ab", 0}}) {
    ServerOptions options;
    options.environment["PORT"] = c.given;
    EXPECT_EQ(ServerProcess(options).port(), c.port) << c.given.value_or("(unset)");
  }
}

// waitpid fails with ECHILD only when the pid is no longer a child of this process, meaning it has
// already been waited for. A running child gives 0 and an unreaped one gives its pid, so both
// return false. WNOHANG keeps the check from blocking.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Descriptors of `pid` that lead to sockets, pipes or event objects: a child holding one of
// the test's would keep connections open that the test believes closed.
std::vector<std::string> inheritedChannels(pid_t pid) {
  std::vector<std::string> channels;
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (error) continue;  // a file the program was just closing
    // Ordinary files link to absolute paths, whereas the kernel shows channels as text such as
    // "socket:[123]" or "pipe:[123]", without a leading slash.
    if (!target.starts_with("/"))
      channels.push_back(entry.path().filename().string() + " -> " + target);
  }
  return channels;
}

TEST(ServerProcessTest, LifecycleLeavesNothingBehind) {
  FakeServer listener;  // stands in for the port the server would open
  pid_t first = -1;
  pid_t second = -1;
  fs::path dir;
  {
    // The child lives only inside this block, so the checks after it see what the destructor left.
    ServerProcess child(
        programOptions("/bin/sleep", {"30"}, {{"PORT", std::to_string(listener.port())}}));
    dir = child.dir();
    auto open = HttpConnection::connect(listener.port());  // a socket the child must not get
    ASSERT_TRUE(open);
    ASSERT_TRUE(child.start());
    EXPECT_EQ(child.port(), listener.port());
    EXPECT_TRUE(child.running());
    EXPECT_THAT(inheritedChannels(child.pid()), ::testing::IsEmpty());
    EXPECT_EQ(child.waitForExit(20ms), std::nullopt);
    child.signal(SIGTERM);
    // An end by signal is reported the way a shell does it: 128 + 15 = 143 for SIGTERM.
    EXPECT_EQ(child.waitForExit(5s), 128 + SIGTERM);
    EXPECT_FALSE(child.running());
    first = child.pid();

    ASSERT_TRUE(child.restart());
    EXPECT_TRUE(child.running());
    second = child.pid();
    // restart() must leave the earlier process collected, not just replaced.
    EXPECT_TRUE(reaped(first));
  }
  EXPECT_TRUE(reaped(second));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ServerProcessTest, SanitizerReportInTheLogFailsTheTest) {
  // tail never listens, so this server accepts on the child's PORT and lets start() succeed. Each
  // macro below expects exactly one non-fatal failure, and the child's scope lies inside it, so a
  // failure raised on destruction is caught too.
  FakeServer listener;
  Environment environment = kCLocale;
  environment["PORT"] = std::to_string(listener.port());
  // The programs complain about a file named like a report, which puts the words in stderr.
  EXPECT_NONFATAL_FAILURE(
      {
        ServerProcess child(
            programOptions("/usr/bin/tail", {"-F", "ERROR: AddressSanitizer: x"}, environment));
        EXPECT_TRUE(child.start());
        EXPECT_TRUE(child.waitForLog("AddressSanitizer"));
      },
      "sanitizer report");
  EXPECT_NONFATAL_FAILURE(
      {
        ServerProcess child(programOptions("/bin/ls", {"x.cpp:1:2: runtime error: y"}));
        EXPECT_EQ(child.runToCompletion().exitCode, 2);
      },
      "sanitizer report");
}

struct StartCase {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
  std::chrono::milliseconds deadline;
  std::string text;
};

class StartFailureTest : public ::testing::TestWithParam<StartCase> {};

// Nothing listens on the picked port, so only the child's end or the deadline stops the wait.
TEST_P(StartFailureTest, SaysWhyAndLeavesNoChild) {
  const StartCase& c = GetParam();
  // No PORT is given, so ServerProcess picks the port itself.
  ServerOptions options = programOptions(c.program, c.arguments);
  options.startDeadline = c.deadline;
  ServerProcess child(options);
  ::testing::AssertionResult started = ::testing::AssertionSuccess();
  // The limit of 10 s is below the 20 s deadline of most rows, so a child that ends early must be
  // noticed at once and not at the deadline.
  EXPECT_LT(timed([&] { started = child.start(); }), 10s);
  EXPECT_FALSE(started);
  EXPECT_THAT(started.message(), HasSubstr(c.text));
  EXPECT_FALSE(child.running());
}

// The sleep row with a bad number checks that the child's own log is part of the failure message.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(
        StartCase{"EndsAtOnce", "/bin/false", {}, 20s, "ended (exit code 1)"},
        StartCase{"LogIsShown", "/bin/sleep", {"not-a-number"}, 20s, "sleep: invalid"},
        StartCase{"NeverListens", "/bin/sleep", {"30"}, 300ms, "did not accept connections"},
        StartCase{"MissingProgram", "no-such-program", {}, 20s, "cannot run no-such-program"}),
    [](const auto& info) { return info.param.name; });

TEST(ServerProcessTest, WaitForLogFollowsTheCurrentRun) {
  FakeServer listener;
  Environment environment = kCLocale;
  environment["PORT"] = std::to_string(listener.port());
  // tail -F complains once about the missing file and goes on waiting for it, which gives a known
  // log line from a process that stays alive.
  ServerProcess child(programOptions("/usr/bin/tail", {"-F", "missing-file"}, environment));
  ASSERT_TRUE(child.start());
  EXPECT_TRUE(child.waitForLog("cannot open 'missing-file'", 5s));
  ::testing::AssertionResult absent = child.waitForLog("never written", 50ms);
  EXPECT_FALSE(absent);
  // A failed wait must show the log so far, which already holds the complaint.
  EXPECT_THAT(absent.message(), HasSubstr("missing-file"));

  ASSERT_TRUE(child.restart());
  EXPECT_TRUE(child.waitForLog("cannot open 'missing-file'", 5s));
  std::string log = child.processLog();
  // The first and last positions agree only if the text occurs once; a log that kept the first run
  // would hold it twice.
  EXPECT_EQ(log.find("missing-file"), log.rfind("missing-file")) << "earlier run leaked in:\n"
                                                                 << log;

  child.signal(SIGKILL);
  ::testing::AssertionResult ended = ::testing::AssertionSuccess();
  // The wait may last 10 s but must end within 5, because a dead child can write nothing more; the
  // message then says how it ended.
  EXPECT_LT(timed([&] { ended = child.waitForLog("never written", 10s); }), 5s);
  EXPECT_FALSE(ended);
  EXPECT_THAT(ended.message(), HasSubstr("killed by signal 9"));
}

}  // namespace
}  // namespace palaverly::testing
