#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: it stands in for the services the system
// calls (a chat-completions gateway, the owner's notification topic). It records every request
// as it arrived and answers each through the test's handler, in any of the ways a real peer
// misbehaves: late, slowly, half way, not at all, or with bytes that are not HTTP. Connections
// are served concurrently on the server's own thread, so a slow answer holds up no other.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace palaverly::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  FakeHeaders headers;  // in order, values as their raw bytes without the blanks around them
  std::string body;     // by Content-Length
  std::string head;     // the raw bytes up to and including the blank line

  // The values of a field, names compared without regard to ASCII case.
  std::vector<std::string> headerValues(std::string_view name) const;
  // The first value, "" when absent.
  std::string header(std::string_view name) const;
};

struct FakeAnswer {
  unsigned status = 200;
  FakeHeaders headers;  // sent in this order; Content-Length is added unless given here
  std::string body;
  // Sent instead of a status line, headers and body; the connection closes after them.
  std::optional<std::string> raw;
  // Closes the connection without a byte.
  bool closeWithoutAnswer = false;
  // Waited before the first byte goes out.
  std::chrono::milliseconds delay{0};
  // After the head the body (or the raw bytes) goes out this many bytes at a time, with
  // `trickleInterval` between pieces; zero sends it at once.
  std::size_t trickleBytes = 0;
  std::chrono::milliseconds trickleInterval{0};
  // Only this many bytes of the body (or the raw bytes) go out; the connection then stays open
  // and silent until the client leaves. With pieces: all of them go out, then the same.
  std::optional<std::size_t> stallAfter;
  // With closeWithoutAnswer or stallAfter: the connection is reset (RST) there instead.
  bool reset = false;
  // When not empty, the body: these pieces, each in a write of its own, `trickleInterval`
  // between them; `body` is then not sent.
  std::vector<std::string> pieces;
  // The pieces go as chunks of the chunked coding, else under a Content-Length of them all.
  bool chunked = false;
  // After the last piece the connection closes with the body unfinished: no last chunk, or one
  // byte short of the Content-Length.
  bool cutShort = false;
};

// A 200 answer streamed as server-sent events, in these pieces.
FakeAnswer eventStream(std::vector<std::string> pieces, bool chunked, std::chrono::milliseconds interval = {});

// A whole answer with Content-Length.
FakeAnswer respond(unsigned status, std::string body, FakeHeaders headers = {});

enum class FakeTls {
  none,
  trusted,    // signed by the test CA, for localhost and 127.0.0.1
  otherHost,  // signed by the test CA, for another name only
  untrusted,  // self-signed
};

// The test CA's certificate file: point SSL_CERT_FILE at it before the first TLS call.
std::string testCaFile();

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  // Listens on 127.0.0.1 with a port of the kernel's choice. The handler runs on the server's
  // thread and must not block: delays belong in the answer. The default answers 200, empty.
  explicit FakeHttpServer(Handler handler = {}, FakeTls tls = FakeTls::none);
  // Stops at once; connections still open are dropped.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no slash at the end.
  std::string url() const;
  // The same with the host name localhost.
  std::string localhostUrl() const;

  void setHandler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // True once `count` requests have arrived; false at the deadline.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  // The most requests that were being answered at one time (a request counts from its arrival
  // until its answer is out, or its connection is gone).
  std::size_t mostAtOnce() const;
  // True once no request is being answered and no connection is open (a client that gives up
  // a stalled answer ends both); false at the deadline.
  bool waitUntilIdle(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  FakeAnswer answer(const RecordedRequest& request);
  void record(RecordedRequest request);
  void answered();
  void connectionOpened();
  void connectionClosed();

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::size_t inFlight_ = 0;
  std::size_t mostAtOnce_ = 0;
  std::size_t openConnections_ = 0;
  Handler handler_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace palaverly::testing
