#pragma once
// Internal to src/net: the reading side of an HTTP connection. It reads one request at a time
// under the head's deadline and holds the request's place in the requests' account, whose
// closer may close the stream from any thread while a request is being read (never once it
// has been read, nor after the connection became a WebSocket).
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/request_memory.hpp"

namespace palaverly::net {

class RequestReader {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  // `memory` null: nothing is counted and nothing closes the stream.
  RequestReader(boost::beast::tcp_stream& stream, std::chrono::milliseconds headerTimeout, RequestMemory* memory);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next head, which must arrive whole within the deadline (an idle keep-alive
  // connection waits under it too). The stream has no deadline when this returns; after an
  // error the request no longer counts as being read.
  boost::asio::awaitable<boost::beast::error_code> readHead();

  // Reads the body through `limit` bytes; it may go quiet for at most the head's deadline at a
  // time, so a slow upload that keeps sending goes on.
  boost::asio::awaitable<boost::beast::error_code> readBody(std::uint64_t limit);

  // The request has been read, or refused: it holds nothing in the account any more, and the
  // account leaves the stream alone.
  void doneReading();

  // The request being read; valid from readHead() on.
  Parser& parser() { return *parser_; }
  bool hasParser() const { return parser_.has_value(); }

  // True when the account closed this connection to make room.
  bool closedForRoom() const { return closeHandle_ && closeHandle_->closed; }

  // Between requests the connection keeps only what the next one needs.
  void shrinkBuffer();

  // What the client still sends is not going to be read as a request: parser and buffer go.
  void dropRequest();

  // The connection becomes a WebSocket: the bytes read behind the request, which are the page's
  // first frames, and nothing of the HTTP side stays (parser, buffer, place in the account).
  std::string handOver();

 private:
  // Lets the account close the stream from any thread: the close runs on the stream's
  // executor, and only while a request is being read.
  struct CloseHandle {
    boost::asio::any_io_executor strand;
    boost::beast::tcp_stream* stream = nullptr;  // null once gone; on the strand only
    bool reading = false;                        // on the strand only
    bool closed = false;                         // on the strand only
  };

  boost::asio::awaitable<boost::beast::error_code> readSome();
  std::pair<boost::beast::error_code, std::size_t> receiveNow(boost::asio::mutable_buffer room);
  void setReading(bool reading);
  void forgetStream();

  boost::beast::tcp_stream& stream_;
  const std::chrono::milliseconds headerTimeout_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::shared_ptr<CloseHandle> closeHandle_;
  RequestMemory::Holder holder_;
  std::size_t declared_ = 0;  // the body's declared length, taken by the parser in one piece
  bool readNow_ = false;      // the next read may take what the socket has without waiting
};

}  // namespace palaverly::net
