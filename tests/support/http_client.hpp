#pragma once
// A blocking HTTP/1.1 client for tests, talking to 127.0.0.1 over plain TCP. It parses
// responses strictly, so that a malformed answer from the server shows up as an error rather
// than being smoothed over, and it keeps every byte it received for tests that compare them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palaverly::testing {

inline constexpr std::chrono::milliseconds kDefaultDeadline{5000};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;  // 0 when no status line could be read; `error` says why
  std::string reason;
  HeaderList headers;  // in arrival order, values without surrounding blanks
  std::string body;    // decoded when chunked
  std::string raw;     // every byte received for this response
  std::string error;   // empty when the response was read whole and well formed

  // First value of the field, names compared without regard to ASCII case; "" when absent.
  std::string header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
  bool ok() const { return error.empty(); }
  // One line for failure messages: status, error and the start of the raw bytes.
  std::string describe() const;
};

// Lets gtest print a reply in assertion failures.
void PrintTo(const HttpReply& reply, std::ostream* out);

// `bytes` readable in a failure message: control and non-ASCII bytes escaped, cut after
// `limit` bytes with a note of how many were left out.
std::string escapeBytes(std::string_view bytes, std::size_t limit = 400);

// A well-formed request: Host: 127.0.0.1:port, Content-Length when there is a body, and
// Connection: close when asked. A header the caller gives replaces the default of that name.
std::string formatRequest(std::uint16_t port, std::string_view method, std::string_view target,
                          std::string_view body = {}, const HeaderList& headers = {},
                          bool closeConnection = false);

// One request on a fresh connection with Connection: close; reads one response.
HttpReply httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                      std::string_view body = {}, const HeaderList& headers = {},
                      std::chrono::milliseconds deadline = kDefaultDeadline);

// One connection used for several exchanges: keep-alive, pipelining, interim responses, or
// bytes that are not HTTP at all.
class HttpConnection {
 public:
  // Null when the connection cannot be made; the reason goes to `failure`, or, when the caller
  // gives none, becomes a test failure. A positive `receiveBufferBytes` shrinks SO_RCVBUF before
  // connecting, for tests of a peer that reads slowly.
  static std::unique_ptr<HttpConnection> connect(std::uint16_t port, std::string* failure = nullptr,
                                                 int receiveBufferBytes = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Writes all of `bytes`; false, with `error()` set, when that fails or misses the deadline.
  bool send(std::string_view bytes, std::chrono::milliseconds deadline = kDefaultDeadline);

  // The next response. A 1xx interim response is a reply of its own; a response to HEAD (say
  // so with `forHead`), 1xx, 204 and 304 have no body. Bytes after the response stay buffered.
  HttpReply readResponse(bool forHead = false,
                         std::chrono::milliseconds deadline = kDefaultDeadline);

  // True once the server has closed the connection (end of stream or reset) within the
  // deadline. Bytes that arrive meanwhile are kept for later reads.
  bool peerClosed(std::chrono::milliseconds deadline = kDefaultDeadline);

  // The buffered bytes and everything that arrives until the server closes or the deadline
  // passes.
  std::string readAvailable(std::chrono::milliseconds deadline);

  // Half-closes the sending side, as a client does that has nothing more to say.
  void shutdownSending();

  const std::string& error() const { return error_; }

 private:
  enum class Fill { data, closed, timeout, failed };
  explicit HttpConnection(int fd) : fd_(fd) {}
  Fill fill(std::chrono::steady_clock::time_point deadline);
  bool ensureBuffered(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                      HttpReply& reply, std::string_view what);
  std::size_t findLineEnd(std::size_t from, std::chrono::steady_clock::time_point deadline,
                          HttpReply& reply, std::string_view what);
  void readBody(HttpReply& reply, std::size_t& consumed, bool forHead,
                std::chrono::steady_clock::time_point deadline);
  void readChunked(HttpReply& reply, std::size_t& consumed,
                   std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool peerClosed_ = false;
  std::string closeReason_;
  std::string error_;
};

}  // namespace palaverly::testing
