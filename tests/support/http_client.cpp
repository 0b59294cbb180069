#include "http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>

namespace palaverly::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Far beyond anything the server sends; a header block that grows past this is garbage.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// A limit of 1 GiB keeps a nonsense size from making the reader wait for, and buffer, that much
// data.
constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{1} << 30;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal takes no end for b and would otherwise read past
// a shorter one.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The characters allowed in a field name. A blank is not among them, so a folded continuation line
// or a blank before the colon makes parseHead reject the header.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasControlChar(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

int remainingMillis(Clock::time_point deadline) {
  // Rounded up, so 0.3 ms left gives 1 and not 0: callers take 0 to mean the deadline has passed.
  // The cap keeps a very long wait within the int that poll takes.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string errnoText(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Parses "HTTP/1.x DDD reason" and the header lines; `head` ends with the CRLF of its last line.
bool parseHead(std::string_view head, HttpReply& reply) {
  // Always found, since the caller passes the CRLF of the last line along; the same holds for each
  // search in the loop below.
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  if (statusLine.find('\n') != std::string_view::npos) {
    reply.error = "bare line feed in the status line";
    return false;
  }
  // Thirteen characters is the shortest line accepted: "HTTP/1.1 200 " has an empty reason but
  // still needs the blank after the code. The size test comes first, so the indexing after it
  // stays in range.
  if (statusLine.size() < 13 || statusLine.substr(0, 7) != "HTTP/1." || !isDigit(statusLine[7]) ||
      statusLine[8] != ' ' || !isDigit(statusLine[9]) || !isDigit(statusLine[10]) ||
      !isDigit(statusLine[11]) || statusLine[12] != ' ' || hasControlChar(statusLine)) {
    reply.error = "malformed status line \"" + escapeBytes(statusLine, 200) + "\"";
    return false;
  }
  reply.status = (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
  reply.reason = std::string(statusLine.substr(13));

  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    // With no colon, find gives npos and name is the whole line, so npos has to be tested as well
    // as the characters. Fields parsed before a bad line stay in the reply.
    bool nameOk = colon != std::string_view::npos && !name.empty() &&
                  std::all_of(name.begin(), name.end(), isTokenChar);
    std::string_view value = nameOk ? trimBlanks(line.substr(colon + 1)) : std::string_view{};
    if (!nameOk || hasControlChar(value)) {
      reply.error = "malformed header line \"" + escapeBytes(line, 200) + "\"";
      return false;
    }
    reply.headers.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

// Keeps repeated fields apart and in order, so readBody can tell one Content-Length from several.
std::vector<std::string> headerValues(const HttpReply& reply, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [fieldName, value] : reply.headers) {
    if (equalsIgnoringCase(fieldName, name)) values.push_back(value);
  }
  return values;
}

// The last transfer coding named, lower-cased: only a final "chunked" frames the body.
std::string lastTransferCoding(const std::vector<std::string>& values) {
  // Needs at least one value. Fields of one name form a single list, so the last coding is in the
  // last value: "gzip, Chunked" gives "chunked".
  std::string_view last = trimBlanks(values.back());
  std::size_t comma = last.rfind(',');
  if (comma != std::string_view::npos) last = trimBlanks(last.substr(comma + 1));
  std::string lowered(last);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lowerAscii);
  return lowered;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  // Eighteen digits stay below 10^18, so neither the sum here nor adding the header's size to the
  // result in readBody can overflow 64 bits. Signs, blanks and an empty text are refused.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), isDigit)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

std::optional<std::uint64_t> parseChunkSize(std::string_view line) {
  // Anything from a semicolon on is a chunk extension and is ignored: "1a;x" leaves "1a", which is
  // 1 * 16 + 10 = 26. Without a semicolon the whole line is taken.
  std::string_view digits = trimBlanks(line.substr(0, line.find(';')));
  // Fifteen hex digits are 60 bits, so the value cannot overflow before the caller compares it
  // with kMaxChunkBytes. Leading zeros count towards the fifteen.
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit = isDigit(c)                                       ? c - '0'
                : (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f') ? lowerAscii(c) - 'a' + 10
                                                                 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace

// Makes any bytes printable on one line of a test log. The limit counts input bytes, not the
// longer escaped text: with limit 2, "abcde" becomes "ab... (3 more bytes)". Backslashes are
// doubled so that a real one cannot be mistaken for an escape.
std::string escapeBytes(std::string_view bytes, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += static_cast<char>(byte);
    }
  }
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size() - limit) + " more bytes)";
  return out;
}

// The first match wins. An absent field and an empty one both give ""; headerCount tells them
// apart.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (equalsIgnoringCase(fieldName, name)) return value;
  }
  return {};
}

std::size_t HttpReply::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& f) {
    return equalsIgnoringCase(f.first, name);
  }));
}

std::string HttpReply::describe() const {
  std::string text = "HTTP " + std::to_string(status) + " " + reason + ", " +
                     std::to_string(body.size()) + " body bytes";
  if (!error.empty()) text += "; error: " + error;
  return text + "; raw: \"" + escapeBytes(raw) + "\"";
}

// GoogleTest finds this overload by the argument's namespace and uses it to print a reply in a
// failed assertion.
void PrintTo(const HttpReply& reply, std::ostream* out) { *out << reply.describe(); }

std::string formatRequest(std::uint16_t port, std::string_view method, std::string_view target,
                          std::string_view body, const HeaderList& headers, bool closeConnection) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // The fields added here give way to the caller's own of the same name, so a test can send a
  // wrong Host or Content-Length on purpose. The caller's fields go out unchecked, repeats
  // included.
  if (!hasHeader(headers, "Host")) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An empty body gets no Content-Length, whatever the method; a test that wants a zero has to
  // pass the field itself.
  if (!body.empty() && !hasHeader(headers, "Content-Length") &&
      !hasHeader(headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (closeConnection && !hasHeader(headers, "Connection")) out += "Connection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

HttpReply httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                      std::string_view body, const HeaderList& headers,
                      std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  std::string failure;
  auto connection = HttpConnection::connect(port, &failure);
  if (!connection) {
    HttpReply reply;
    reply.error = failure;
    return reply;
  }
  // The request asks for a close because this connection serves one exchange and is dropped on
  // return.
  bool sent = connection->send(formatRequest(port, method, target, body, headers, true), deadline);
  // A server may answer and close before taking the whole body; its answer still counts.
  std::string sendError = sent ? std::string() : connection->error();
  // Sending and reading share one deadline. When sending used it all up, reading still gets zero
  // milliseconds, which is enough to pick up an answer that has already arrived.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  HttpReply reply =
      connection->readResponse(method == "HEAD", std::max(left, std::chrono::milliseconds(0)));
  // The send failure goes first, as it usually explains why no usable reply followed; a reply that
  // parsed well hides it.
  if (!reply.ok() && !sendError.empty()) reply.error = sendError + "; then " + reply.error;
  return reply;
}

// Returns null on failure. The reason goes to the caller's string when there is one; otherwise it
// fails the running test.
std::unique_ptr<HttpConnection> HttpConnection::connect(std::uint16_t port, std::string* failure,
                                                        int receiveBufferBytes) {
  auto fail = [&](std::string text) -> std::unique_ptr<HttpConnection> {
    text = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + text;
    if (failure) {
      *failure = std::move(text);
    } else {
      ADD_FAILURE() << text;
    }
    return nullptr;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errnoText("socket", errno));
  // From here the object owns the descriptor, so each failing return below closes it.
  std::unique_ptr<HttpConnection> connection(new HttpConnection(fd));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before connecting, because TCP settles its window scaling in the handshake. A small buffer
  // lets a test play a slow reader.
  if (receiveBufferBytes > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes,
                                             sizeof receiveBufferBytes) != 0) {
    return fail(errnoText("SO_RCVBUF", errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // On a non-blocking socket EINPROGRESS is the normal case: the handshake goes on and poll
    // reports its end.
    if (errno != EINPROGRESS) return fail(std::strerror(errno));
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(kDefaultDeadline.count()));
    if (ready == 0) return fail("no answer within the deadline");
    // Becoming writable only means the attempt is over; SO_ERROR says whether it succeeded, for
    // instance with ECONNREFUSED when nobody listens.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (ready < 0 || error != 0) return fail(std::strerror(ready < 0 ? errno : error));
  }
  return connection;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(std::string_view bytes, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the default SIGPIPE
    // would kill the whole test process. A write may take only part of the bytes, so the rest goes
    // round again.
    ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) {
      error_ = errnoText("sending failed", errno);
      return false;
    }
    // The socket's send buffer is full, so wait until the server takes something. The deadline is
    // looked at only here: as long as writes succeed, sending goes on.
    pollfd waiting{fd_, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, remainingMillis(until));
    if (ready == 0) {
      error_ = "sending stalled: " + std::to_string(bytes.size()) +
               " bytes not taken by the server before the deadline";
      return false;
    }
    if (ready < 0 && errno != EINTR) {
      error_ = errnoText("poll", errno);
      return false;
    }
  }
  return true;
}

// Closes only the sending half: the server sees the end of the input, while its answer can still
// be read.
void HttpConnection::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

// Appends whatever one successful recv yields to buffer_, or reports why nothing came. All
// receiving goes through here, so the methods above it see the same close and error states.
HttpConnection::Fill HttpConnection::fill(Clock::time_point deadline) {
  char chunk[64 * 1024];
  for (;;) {
    // A close is remembered, so later calls report it again with the same closeReason_ and leave
    // the socket alone.
    if (peerClosed_) return Fill::closed;
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return Fill::data;
    }
    if (got == 0 || errno == ECONNRESET) {
      peerClosed_ = true;
      closeReason_ =
          got == 0 ? "the server closed the connection" : "the server reset the connection";
      return Fill::closed;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error_ = errnoText("receiving failed", errno);
      return Fill::failed;
    }
    // Checked after recv, not before, so bytes already waiting are taken even when the deadline
    // has passed. After poll the loop tries recv again, whatever poll returned short of an error.
    int left = remainingMillis(deadline);
    if (left == 0) return Fill::timeout;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, left) < 0 && errno != EINTR) {
      error_ = errnoText("poll", errno);
      return Fill::failed;
    }
  }
}

bool HttpConnection::ensureBuffered(std::size_t bytes, Clock::time_point deadline, HttpReply& reply,
                                    std::string_view what) {
  // The count is the total size of buffer_, not the number of new bytes. One fill may bring more
  // than was asked for; the surplus stays for the next parsing step.
  while (buffer_.size() < bytes) {
    Fill result = fill(deadline);
    if (result == Fill::data) continue;
    reply.error =
        std::string(what) + ": " +
        (result == Fill::closed    ? closeReason_
         : result == Fill::timeout ? std::string("nothing more arrived before the deadline")
                                   : error_);
    return false;
  }
  return true;
}

// Returns an offset, not a view, since further reading can move the buffer's storage. The search
// restarts at the given offset each time, so a CR and LF that arrive in separate reads are still
// found together.
std::size_t HttpConnection::findLineEnd(std::size_t from, Clock::time_point deadline,
                                        HttpReply& reply, std::string_view what) {
  for (;;) {
    std::size_t end = buffer_.find("\r\n", from);
    if (end != std::string::npos) return end;
    if (buffer_.size() - from > kMaxHeaderBytes) {
      reply.error = std::string(what) + ": line longer than 64 KiB";
      return std::string::npos;
    }
    // Asking for one byte more than is there means waiting for any new data.
    if (!ensureBuffered(buffer_.size() + 1, deadline, reply, what)) return std::string::npos;
  }
}

// Reads one response and leaves later bytes in buffer_, so a kept-alive connection can be read
// again. An interim 1xx reply is returned as a response of its own; the final one takes another
// call.
HttpReply HttpConnection::readResponse(bool forHead, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  HttpReply reply;
  // On failure all buffered bytes move into raw, where describe shows them. The position in the
  // stream is lost with them, so the connection is no use for another response.
  auto takeEverything = [&] {
    reply.raw = std::move(buffer_);
    buffer_.clear();
    return reply;
  };
  std::size_t headerEnd;
  while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > kMaxHeaderBytes) {
      reply.error = "no end of the header block within 64 KiB";
      return takeEverything();
    }
    std::string_view what = buffer_.empty() ? "no response" : "incomplete response header";
    if (!ensureBuffered(buffer_.size() + 1, until, reply, what)) return takeEverything();
  }
  // Two bytes past headerEnd keep the CRLF of the last line, which parseHead relies on. For
  // "HTTP/1.1 204 " followed by the blank line, headerEnd is 13, parseHead gets 15 bytes and
  // consumed starts at 17.
  if (!parseHead(std::string_view(buffer_).substr(0, headerEnd + 2), reply))
    return takeEverything();
  std::size_t consumed = headerEnd + 4;
  readBody(reply, consumed, forHead, until);
  if (!reply.ok()) return takeEverything();
  reply.raw = buffer_.substr(0, consumed);
  buffer_.erase(0, consumed);
  return reply;
}

void HttpConnection::readBody(HttpReply& reply, std::size_t& consumed, bool forHead,
                              Clock::time_point deadline) {
  // These replies have no body whatever their fields say. A HEAD answer may carry the
  // Content-Length of the body it leaves out, and waiting for that would run into the deadline.
  if (forHead || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) return;
  auto codings = headerValues(reply, "Transfer-Encoding");
  auto lengths = headerValues(reply, "Content-Length");
  // Both at once leave the end of the body ambiguous, so the reply is refused instead of one being
  // preferred.
  if (!codings.empty() && !lengths.empty()) {
    reply.error = "both Transfer-Encoding and Content-Length";
    return;
  }
  if (!codings.empty() && lastTransferCoding(codings) == "chunked") {
    readChunked(reply, consumed, deadline);
    return;
  }
  if (codings.empty() && !lengths.empty()) {
    if (lengths.size() > 1) {
      reply.error = std::to_string(lengths.size()) + " Content-Length fields";
      return;
    }
    auto length = parseDecimal(lengths.front());
    if (!length) {
      reply.error = "malformed Content-Length \"" + escapeBytes(lengths.front(), 100) + "\"";
      return;
    }
    std::string what = "body of " + std::to_string(*length) + " bytes";
    if (!ensureBuffered(consumed + *length, deadline, reply, what)) return;
    reply.body = buffer_.substr(consumed, *length);
    consumed += *length;
    return;
  }
  // Neither framing: the body runs until the server closes.
  for (;;) {
    // Only the close marks the end here, so running into the deadline is an error even when bytes
    // have arrived.
    Fill result = fill(deadline);
    if (result == Fill::closed) break;
    if (result == Fill::data) continue;
    reply.error = result == Fill::timeout
                      ? "body without length not ended by a close before the deadline"
                      : error_;
    return;
  }
  reply.body = buffer_.substr(consumed);
  consumed = buffer_.size();
}

// Decodes chunks into reply.body and moves consumed past the trailer. For "4;x", "abcd", "0" and
// an empty line, each with CRLF, the data starts at 5, the next size line at 11, the trailer at
// 14, and consumed grows by 16. On an error consumed stays as it was.
void HttpConnection::readChunked(HttpReply& reply, std::size_t& consumed,
                                 Clock::time_point deadline) {
  std::size_t pos = consumed;
  for (;;) {
    std::size_t lineEnd = findLineEnd(pos, deadline, reply, "chunk size line");
    if (lineEnd == std::string::npos) return;
    // This view points into buffer_, so it must not be used after the next call that reads, which
    // may reallocate the storage.
    std::string_view line = std::string_view(buffer_).substr(pos, lineEnd - pos);
    auto size = parseChunkSize(line);
    if (!size || *size > kMaxChunkBytes) {
      reply.error = "malformed chunk size line \"" + escapeBytes(line, 100) + "\"";
      return;
    }
    pos = lineEnd + 2;
    if (*size == 0) break;
    // The two extra bytes are the CRLF after the data; having them buffered lets the comparison
    // below see both.
    if (!ensureBuffered(pos + *size + 2, deadline, reply, "chunk data")) return;
    if (buffer_.compare(pos + *size, 2, "\r\n") != 0) {
      reply.error = "chunk data not followed by CRLF";
      return;
    }
    reply.body.append(buffer_, pos, *size);
    pos += *size + 2;
  }
  // Trailer fields up to the empty line; tests have no use for their values.
  for (;;) {
    std::size_t lineEnd = findLineEnd(pos, deadline, reply, "chunked trailer");
    if (lineEnd == std::string::npos) return;
    // An empty line starts where it ends. Without trailer fields that is the very first line after
    // the zero chunk.
    bool last = lineEnd == pos;
    pos = lineEnd + 2;
    if (last) break;
  }
  consumed = pos;
}

// Waits for the end of the connection; a receive error counts as one. Bytes that arrive meanwhile
// stay in buffer_ for a later read.
bool HttpConnection::peerClosed(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  for (;;) {
    Fill result = fill(until);
    if (result == Fill::closed || result == Fill::failed) return true;
    if (result == Fill::timeout) return false;
  }
}

// Collects until the server closes, receiving fails or the deadline passes, so against a server
// that stays open it takes the full deadline. Bytes left over from earlier reads come first.
std::string HttpConnection::readAvailable(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (fill(until) == Fill::data) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

}  // namespace palaverly::testing
