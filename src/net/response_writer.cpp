/*
 * Turns a response into bytes and writes them to the connection's stream. The head is built first,
 * since it announces the length that the body must then meet; a body in memory goes out along with
 * it, a file follows in pieces. The result of writeResponse tells the caller whether the
 * connection can carry another request, so any failed write or file read makes it false. Plain
 * failures are built as one complete text, without needing a request.
 */
#include "net/response_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <ctime>

#include "base/ascii.hpp"
#include "net/http_date.hpp"

namespace palaverly::net {
namespace {

namespace asio = boost::asio;

// Awaited writes hand back their error code instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Bytes of a file body read per write.
constexpr std::size_t kFileChunk = 64 * 1024;

bool statusHasBody(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// Header values never carry a line break into the response.
std::string sanitizedValue(std::string_view value) {
  // Each byte is replaced by one blank, so a CR LF pair becomes two and the value keeps its
  // length.
  std::string out(value);
  std::ranges::replace(out, '\r', ' ');
  std::ranges::replace(out, '\n', ' ');
  return out;
}

std::string statusLine(unsigned version, unsigned status) {
  // The version is written as two digits, 11 for HTTP/1.1. A status without a known phrase gets
  // "status code" and its number in the phrase's place.
  std::string line = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  line += std::to_string(status);
  line += ' ';
  std::string_view reason = reasonPhrase(status);
  line += reason.empty() ? "status code " + std::to_string(status) : std::string(reason);
  line += "\r\n";
  return line;
}

// What a body of `response` sends: none for a status without one, and none of it for HEAD.
bool sendsBody(const HttpRequest& request, const HttpResponse& response) {
  return statusHasBody(response.status) && request.method != "HEAD" && response.bodyLength() > 0;
}

// Streams a span of a file in pieces, so that a large file never sits in memory whole.
asio::awaitable<bool> writeFile(boost::beast::tcp_stream& stream, const FileSpan& file) {
  std::string chunk;
  std::uint64_t offset = file.offset;
  std::uint64_t end = file.offset + file.length;
  while (offset < end) {
    // The last piece is only what remains: 150000 bytes go as 65536, 65536 and 18928.
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, end - offset)));
    // Reading at an explicit offset neither uses nor moves the descriptor's own position.
    ssize_t got = ::pread(file.fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (got <= 0) co_return false;  // the file shrank or failed: the length sent can no longer be met
    // A short read sends just the bytes it got, and the next read goes on right behind them.
    chunk.resize(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), kAwait);
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace

std::string statusText(const PlainFailure& failure) {
  std::string text = std::to_string(failure.status);
  text += ' ';
  text += reasonPhrase(failure.status);
  if (!failure.detail.empty()) {
    text += ": ";
    text += failure.detail;
  }
  return text;
}

std::string plainFailureAnswer(const PlainFailure& failure) {
  const std::string text = statusText(failure);
  std::string out = "HTTP/1.1 ";
  out += text;
  // No length is given: the body ends where the connection closes, so the caller has to close it
  // after sending this.
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  out += text;
  return out;
}

std::string responseHead(const HttpRequest& request, const HttpResponse& response, bool keepAlive) {
  std::string head = statusLine(request.version, response.status);
  auto fields = response.headers.fields();
  // Fields of the same name keep the order they were added in, which a plain sort would not
  // promise.
  std::ranges::stable_sort(fields, {}, &std::pair<std::string, std::string>::first);
  bool hasDate = false;
  bool hasLength = false;
  for (const auto& [name, value] : fields) {
    hasDate = hasDate || base::equalsIgnoringAsciiCase(name, "Date");
    hasLength = hasLength || base::equalsIgnoringAsciiCase(name, "Content-Length");
    head += name;
    head += ": ";
    head += sanitizedValue(value);
    head += "\r\n";
  }
  if (!hasDate) head += "Date: " + formatHttpDate(std::time(nullptr)) + "\r\n";

  const bool isHead = request.method == "HEAD";
  const bool hasBody = statusHasBody(response.status);
  const std::uint64_t length = hasBody ? response.bodyLength() : 0;
  // An empty body still announces 0, or a client on a kept connection could not tell where the
  // answer ends. For HEAD an empty body without a file may only mean that none was filled in, so
  // no length is claimed.
  if (hasBody && !hasLength && (!isHead || length > 0 || response.file)) {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!keepAlive) {
    // HTTP/1.1 keeps a connection open unless told otherwise, and HTTP/1.0 closes it, so only the
    // departure from each default is written.
    head += "Connection: close\r\n";
  } else if (request.version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

asio::awaitable<bool> writeResponse(boost::beast::tcp_stream& stream, const HttpRequest& request,
                                    const HttpResponse& response, bool keepAlive) {
  std::string head = responseHead(request, response, keepAlive);
  const bool sendBody = sendsBody(request, response);
  // A body in memory leaves with its head in one write: the pages' answers are small.
  if (sendBody && !response.file) {
    // The buffers only point at head and body, which both have to outlive the write.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
    auto [ec, n] = co_await asio::async_write(stream, buffers, kAwait);
    co_return !ec && keepAlive;
  }
  // Reached for file bodies and for answers that send no body, such as those to HEAD.
  bool headSent = co_await writeRaw(stream, std::move(head));
  if (!headSent) co_return false;
  if (sendBody) {
    bool fileSent = co_await writeFile(stream, *response.file);
    // The head has already promised the full length, so after a broken file the connection cannot
    // be reused.
    if (!fileSent) co_return false;
  }
  co_return keepAlive;
}

// The bytes are taken by value so that the coroutine owns them until the write is done.
asio::awaitable<bool> writeRaw(boost::beast::tcp_stream& stream, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kAwait);
  co_return !ec;
}

}  // namespace palaverly::net
