#pragma once
// WebSocket clients for tests over 127.0.0.1. WsClient reads and answers like a browser page;
// StalledWsClient completes the handshake and then never reads, like a page that hangs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.hpp"

namespace palaverly::testing {

class WsClient {
 public:
  // Null when the connection or the handshake fails; the reason (for a refused handshake the
  // status, reason and body of the answer) goes to `failure`, or, when the caller gives none,
  // becomes a test failure.
  // Returns once the server's session answers a ping: the page is then in the room and its
  // history is queued, so that what a test sends next cannot race the join.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, std::string_view target = "/ws",
                                           const HeaderList& extraHeaders = {},
                                           std::string* failure = nullptr);
  // Returns after the handshake alone: for peers that never read.
  static std::unique_ptr<WsClient> connectHandshakeOnly(std::uint16_t port, std::string_view target);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Each sends one whole frame; false, with `error()` set, when the connection is closed or
  // the write misses the deadline (the connection is then given up).
  bool sendText(std::string_view text);
  bool sendBinary(std::string_view data);
  bool sendPing();

  // Sends a ping and waits for its pong: the server has then read everything sent before it.
  bool sync(std::chrono::milliseconds deadline = kDefaultDeadline);

  // Sends a close frame and waits for the server's answer and the end of the stream. True
  // also when the server had closed first.
  bool close(std::chrono::milliseconds deadline = kDefaultDeadline);

  // The next message, text or binary, in arrival order; nullopt when none arrives before the
  // deadline or the connection is closed and every message before the close has been read.
  // Presence frames ("kind":"presence": who is in the room, which agent is at work) are passed
  // over unless seePresence() was called: most tests are about other frames.
  std::optional<std::string> read(std::chrono::milliseconds deadline = kDefaultDeadline);

  // From now on the reads return presence frames too, those already arrived included.
  void seePresence() { seePresence_ = true; }

  // Messages until none arrives for `quiet`; a server that keeps talking past `limit` is a
  // test failure.
  std::vector<std::string> readUntilQuiet(
      std::chrono::milliseconds quiet, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Up to `count` messages; fewer when the deadline passes or the connection closes first.
  std::vector<std::string> readCount(std::size_t count,
                                     std::chrono::milliseconds deadline = kDefaultDeadline);

  // Whether the server has sent a close frame or ended the connection, judged from what has
  // arrived so far; waitClosed waits for it.
  bool closed();
  bool waitClosed(std::chrono::milliseconds deadline = kDefaultDeadline);

  // The code of the server's close frame, once one has arrived; 1005 when it had none.
  std::optional<std::uint16_t> closeCode() const;
  // Pings the server has sent so far. Each is answered while the client reads, waits or
  // writes, as a browser does; a client left alone answers none.
  int pingsReceived() const;
  const std::string& error() const;

 private:
  struct State;
  explicit WsClient(std::unique_ptr<State> state);
  static std::unique_ptr<WsClient> open(std::uint16_t port, std::string_view target,
                                        const HeaderList& extraHeaders, std::string* failure,
                                        bool waitForSession);
  std::unique_ptr<State> state_;
  bool seePresence_ = false;
};

class StalledWsClient {
 public:
  // Same contract as WsClient::connect. `receiveBufferBytes` keeps the kernel from absorbing
  // much of what the server sends.
  static std::unique_ptr<StalledWsClient> connect(std::uint16_t port,
                                                  std::string_view target = "/ws",
                                                  const HeaderList& extraHeaders = {},
                                                  std::string* failure = nullptr,
                                                  int receiveBufferBytes = 4096);

  // Sends one masked text frame, so that the stalled page can say who it is before stalling.
  bool sendText(std::string_view text);
  // Sends bytes as they are, such as a frame left unfinished; false once the server has closed.
  bool sendRaw(std::string_view bytes);

  // Reads and discards everything until the server closes the connection or the deadline
  // passes; true when it closed.
  bool serverClosed(std::chrono::milliseconds deadline = kDefaultDeadline);

  // The raw frame bytes drained so far, after the handshake answer.
  const std::string& drained() const { return drained_; }

 private:
  explicit StalledWsClient(std::unique_ptr<HttpConnection> connection)
      : connection_(std::move(connection)) {}
  std::unique_ptr<HttpConnection> connection_;
  std::string drained_;
};

// `frame` with each "timestamp":"YYYY-MM-DD HH:MM:SS" value replaced by "T", so that tests
// compare whole frames; a value not of that form is left as it is and so fails the comparison.
std::string withoutTimestamp(std::string frame);

// True for a valid 19-character "YYYY-MM-DD HH:MM:SS".
bool isTimestampText(std::string_view text);

}  // namespace palaverly::testing
