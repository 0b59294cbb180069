/*
 * Talks WebSocket to a server on loopback, with blocking calls for tests on top of asynchronous
 * operations. WsClient keeps a Beast stream and its io_context in State; handlers there run only
 * while one of its methods drives the context, so a waiting method runs them until a flag they set
 * holds or its deadline passes. Arriving messages go into a queue from which the read methods
 * take. StalledWsClient instead writes its handshake and frames by hand over an HttpConnection and
 * leaves the server's frames unread until serverClosed is called.
 */
#include "ws_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <random>

namespace palaverly::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Far above any frame the server sends, so that a large history is not mistaken for abuse.
constexpr std::size_t kReadMessageMax = 64 * 1024 * 1024;
// Time given to handlers to finish once the socket is closed under them.
constexpr std::chrono::seconds kAbandonGrace{5};

// ADD_FAILURE does not end the test, so a caller that gives no `failure` still gets null back and
// must check for it.
std::unique_ptr<WsClient> failConnect(std::string* failure, std::string text) {
  if (failure) {
    *failure = std::move(text);
  } else {
    ADD_FAILURE() << text;
  }
  return nullptr;
}

// Three bytes make 24 bits, cut into four 6-bit indexes; bytes missing at the end count as zero
// and show as '='. The single byte 0x4D gives indexes 19 and 16, so "TQ==". The 16 bytes of a
// handshake key become 24 characters.
std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) group |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) group |= data[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::array<unsigned char, 16> randomBytes16() {
  // Seeded once per process and shared without a lock: calls must not overlap between threads.
  static std::mt19937 generator{std::random_device{}()};
  std::array<unsigned char, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<unsigned char>(generator() & 0xff);
  return bytes;
}

// HTTP field names are compared without regard to case.
bool hasHeaderNamed(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return beast::iequals(field.first, name); });
}

// Empty text passes, so the caller has to make sure of the length.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither digits nor overflow: callers pass up to four characters that allDigits has
// accepted.
int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// `month` must be 1 to 12, since it indexes the table. February has 29 days in 2000 and 2024 but
// 28 in 1900, which divides by 100 and not by 400.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Everything Beast lives here, so that tests including the header do not pay for it. One read
// stays outstanding for the client's whole life: cancelling a Beast read would break the
// stream, so a read that misses its deadline is simply picked up again by the next call.
struct WsClient::State {
  // Declared before the stream, so that it is destroyed after it: the socket needs its io_context
  // to the end.
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  beast::flat_buffer readBuffer;
  std::deque<std::string> messages;
  bool reading = false;
  // Set by a failed read, by abandon() and by a finished close; writes are refused from then on.
  bool ended = false;
  bool closeFrameSeen = false;
  int pongs = 0;
  int pings = 0;
  std::string error;

  // The read handler holds `this`, so it has to run while the members still exist.
  ~State() { abandon(); }

  // Each successful read starts the next from its own handler; a failed one ends the chain and
  // sets `ended`.
  void startReading() {
    reading = true;
    ws.async_read(readBuffer, [this](error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        ended = true;
        // A regular close and an operation cancelled by abandon() are expected ends and leave no
        // error. An error already noted is kept, as it is nearer the cause.
        if (ec != websocket::error::closed && ec != asio::error::operation_aborted &&
            error.empty()) {
          error = "reading failed: " + ec.message();
        }
        return;
      }
      messages.push_back(beast::buffers_to_string(readBuffer.data()));
      // Beast appends to the buffer: without this the next message would come out joined to this
      // one.
      readBuffer.consume(readBuffer.size());
      startReading();
    });
  }

  // Runs handlers until `done` holds or the deadline passes or nothing is left to wait for.
  bool runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    // Tested before any waiting, so a condition that already holds succeeds even when the deadline
    // has passed.
    while (!done()) {
      // A context that once ran out of work stays stopped and would run nothing until restarted.
      if (io.stopped()) io.restart();
      if (io.run_one_until(deadline) == 0) return done();
    }
    return true;
  }

  // Runs whatever is ready now, without waiting.
  void pollReady() {
    if (io.stopped()) io.restart();
    // A handler may leave more work ready, so this repeats until a round runs none; the cap bounds
    // the rounds against a server that keeps sending.
    for (int round = 0; round < 1000 && io.poll() != 0; ++round) {
    }
  }

  // Gives the connection up: the socket closes under any pending operation, whose handler
  // then runs while the caller's locals it refers to still exist.
  void abandon() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    ended = true;
    if (io.stopped()) io.restart();
    // Closing the socket completes the pending operations with an error. The call returns as soon
    // as no work is left, so the full grace passes only when a handler fails to finish.
    io.run_for(kAbandonGrace);
  }

  bool connectionUsable() {
    if (ended || closeFrameSeen) {
      if (error.empty()) error = "the connection is closed";
      return false;
    }
    return true;
  }

  // Makes one asynchronous write a blocking call. `start` receives the handler and must hand it to
  // exactly one operation. The handler refers to locals here, so this returns only after it has
  // run or after abandon() has given it the chance.
  template <typename Start>
  bool runWrite(std::string_view what, Start start) {
    if (!connectionUsable()) return false;
    bool done = false;
    error_code result;
    // The trailing pack takes the byte count that a write reports and a ping does not.
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    if (!runUntil([&] { return done; }, Clock::now() + kDefaultDeadline)) {
      abandon();
      // Set after abandon(), whose handlers may still note an error of their own.
      error = std::string(what) + " not done before the deadline; connection given up";
      return false;
    }
    if (result) {
      error = std::string(what) + " failed: " + result.message();
      return false;
    }
    return true;
  }
};

WsClient::WsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to delete it.
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, std::string_view target,
                                            const HeaderList& extraHeaders, std::string* failure) {
  return open(port, target, extraHeaders, failure, true);
}

std::unique_ptr<WsClient> WsClient::connectHandshakeOnly(std::uint16_t port, std::string_view target) {
  // No place is given for a reason, so a failure to connect becomes a test failure.
  return open(port, target, {}, nullptr, false);
}

// Connecting and the handshake share one deadline; the ping that may follow has its own.
// `finished` refers to locals, hence abandon() before each return that leaves an operation
// pending.
std::unique_ptr<WsClient> WsClient::open(std::uint16_t port, std::string_view target,
                                         const HeaderList& extraHeaders, std::string* failure,
                                         bool waitForSession) {
  auto state = std::make_unique<State>();
  std::string where = "WebSocket 127.0.0.1:" + std::to_string(port) + std::string(target);
  auto deadline = Clock::now() + kDefaultDeadline;
  bool done = false;
  error_code result;
  auto finished = [&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  };

  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  beast::get_lowest_layer(state->ws).async_connect(endpoint, finished);
  if (!state->runUntil([&] { return done; }, deadline)) {
    state->abandon();
    return failConnect(failure, where + ": connect not done before the deadline");
  }
  if (result) return failConnect(failure, where + ": cannot connect: " + result.message());
  // Sends small frames at once instead of holding them back to be merged with later ones.
  beast::get_lowest_layer(state->ws).set_option(asio::ip::tcp::no_delay(true));

  // Must be in place before the handshake builds its request. set() replaces a field of the same
  // name, so of two extra headers with one name the last is sent. The headers are copied because
  // the stream keeps the decorator.
  state->ws.set_option(
      websocket::stream_base::decorator([extraHeaders](websocket::request_type& request) {
        for (const auto& [name, value] : extraHeaders) request.set(name, value);
      }));
  state->ws.read_message_max(kReadMessageMax);
  // Keeps a long message in one frame, as the send methods promise.
  state->ws.auto_fragment(false);

  websocket::response_type response;
  // The same flag serves both steps: left true, it would end the wait for the handshake at once.
  done = false;
  state->ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target, finished);
  if (!state->runUntil([&] { return done; }, deadline)) {
    state->abandon();
    return failConnect(failure, where + ": no handshake answer before the deadline");
  }
  if (result) {
    std::string text = where + ": handshake ";
    // An HTTP refusal tells more through its status, reason and body than the library's error text
    // does.
    if (response.result_int() != 0 && response.result_int() != 101) {
      text += "refused: HTTP " + std::to_string(response.result_int()) + " " +
              std::string(response.reason()) + "; body: \"" + escapeBytes(response.body()) + "\"";
    } else {
      text += "failed: " + result.message();
    }
    state->abandon();
    return failConnect(failure, text);
  }

  // The State stays at its heap address when the unique_ptr moves into the client, and it owns the
  // stream that holds this callback, so the pointer remains valid. Beast reports control frames
  // only in the course of reading.
  State* raw = state.get();
  state->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) raw->closeFrameSeen = true;
    if (kind == websocket::frame_type::pong) ++raw->pongs;
    if (kind == websocket::frame_type::ping) ++raw->pings;
  });
  state->startReading();
  // The server answers a ping only from the session's read loop, which starts once the page is
  // in the room and its history is queued: a message sent after connect returns can neither
  // miss this page nor reach it twice, once in the history and once broadcast.
  std::unique_ptr<WsClient> client(new WsClient(std::move(state)));
  if (!waitForSession) return client;
  if (!client->sync()) return failConnect(failure, where + ": the session did not answer a ping: " + client->error());
  return client;
}

bool WsClient::sendText(std::string_view text) {
  return state_->runWrite("sending text", [&](auto handler) {
    // The mode persists on the stream, so each send sets its own. The bytes are not copied: `text`
    // must stay valid until the write is over, which runWrite waits for.
    state_->ws.text(true);
    state_->ws.async_write(asio::buffer(text.data(), text.size()), std::move(handler));
  });
}

bool WsClient::sendBinary(std::string_view data) {
  return state_->runWrite("sending binary", [&](auto handler) {
    state_->ws.binary(true);
    state_->ws.async_write(asio::buffer(data.data(), data.size()), std::move(handler));
  });
}

bool WsClient::sync(std::chrono::milliseconds deadline) {
  // Taken before sending, because the pong may already be counted while sendPing() runs handlers.
  // With 2 pongs before, the wait ends at 3.
  const int before = state_->pongs;
  if (!sendPing()) return false;
  const bool answered = state_->runUntil([&] { return state_->pongs > before || state_->ended; },
                                         Clock::now() + deadline);
  // Looked at before anything else: a pong followed at once by the end of the connection still
  // counts.
  if (state_->pongs > before) return true;
  if (state_->error.empty()) state_->error = answered ? "closed before the pong" : "no pong before the deadline";
  return false;
}

bool WsClient::sendPing() {
  return state_->runWrite("sending ping",
                          [&](auto handler) { state_->ws.async_ping({}, std::move(handler)); });
}

bool WsClient::close(std::chrono::milliseconds deadline) {
  State& s = *state_;
  auto until = Clock::now() + deadline;
  if (s.ended) return true;
  if (s.closeFrameSeen) {
    // Beast answers the server's close by itself; what is left is the end of the stream.
    if (s.runUntil([&] { return s.ended; }, until)) return true;
    s.abandon();
    s.error = "the server sent close but did not end the connection before the deadline";
    return false;
  }
  bool done = false;
  error_code result;
  s.ws.async_close(websocket::close_code::normal, [&](error_code ec) {
    result = ec;
    done = true;
  });
  // Either the outstanding read takes the server's close frame, and the close operation then
  // reports itself aborted, or the close operation reads it itself and succeeds.
  if (!s.runUntil([&] { return done && !s.reading; }, until)) {
    s.abandon();
    s.error = "no answer to close before the deadline";
    return false;
  }
  s.ended = true;
  // Success means that the server's close frame was read, by whichever operation took it.
  if (!result) s.closeFrameSeen = true;
  if (!s.closeFrameSeen) {
    s.error = "the connection ended without an answer to close (" + result.message() + ")" +
              (s.error.empty() ? "" : "; " + s.error);
    return false;
  }
  return true;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds deadline) {
  State& s = *state_;
  // One deadline for the whole call: presence frames passed over do not prolong it.
  const auto until = Clock::now() + deadline;
  for (;;) {
    s.runUntil([&] { return !s.messages.empty() || s.ended; }, until);
    // The queue decides, not `ended`, so messages that came before a close are still handed out
    // one by one.
    if (s.messages.empty()) return std::nullopt;
    std::string message = std::move(s.messages.front());
    s.messages.pop_front();
    // The server writes the kind as a member, never inside a text, where its quotes are escaped.
    if (!seePresence_ && message.find(R"("kind":"presence")") != std::string::npos) continue;
    return message;
  }
}

std::vector<std::string> WsClient::readUntilQuiet(std::chrono::milliseconds quiet,
                                                  std::chrono::milliseconds limit) {
  std::vector<std::string> messages;
  auto until = Clock::now() + limit;
  // The limit is tested only after a message, so with a quiet time of 200 ms and a limit of 10 s
  // the call takes about 10.2 s at most. Presence frames passed over do not restart the quiet
  // time.
  while (auto message = read(quiet)) {
    messages.push_back(std::move(*message));
    if (Clock::now() > until) {
      ADD_FAILURE() << "messages kept arriving for " << limit.count()
                    << " ms; the last: " << escapeBytes(messages.back(), 200);
      break;
    }
  }
  return messages;
}

std::vector<std::string> WsClient::readCount(std::size_t count,
                                             std::chrono::milliseconds deadline) {
  std::vector<std::string> messages;
  auto until = Clock::now() + deadline;
  while (messages.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Past the deadline the rest is negative and becomes 0, which still takes messages already
    // queued.
    auto message = read(std::max(left, std::chrono::milliseconds(0)));
    if (!message) break;
    messages.push_back(std::move(*message));
  }
  return messages;
}

bool WsClient::closed() {
  // Handles what has reached the socket since the last call, which no handler has seen yet.
  state_->pollReady();
  return state_->ended || state_->closeFrameSeen;
}

bool WsClient::waitClosed(std::chrono::milliseconds deadline) {
  State& s = *state_;
  // Messages arriving meanwhile are queued and can be read afterwards.
  return s.runUntil([&] { return s.ended || s.closeFrameSeen; }, Clock::now() + deadline);
}

std::optional<std::uint16_t> WsClient::closeCode() const {
  if (!state_->closeFrameSeen) return std::nullopt;
  auto code = state_->ws.reason().code;
  // 1005 is the protocol's reserved number for a close frame that carries no code.
  return code == websocket::close_code::none ? std::uint16_t{1005} : std::uint16_t{code};
}

int WsClient::pingsReceived() const { return state_->pings; }

const std::string& WsClient::error() const { return state_->error; }

std::unique_ptr<StalledWsClient> StalledWsClient::connect(std::uint16_t port,
                                                          std::string_view target,
                                                          const HeaderList& extraHeaders,
                                                          std::string* failure,
                                                          int receiveBufferBytes) {
  std::string where = "stalled WebSocket 127.0.0.1:" + std::to_string(port) + std::string(target);
  auto fail = [&](std::string text) -> std::unique_ptr<StalledWsClient> {
    text = where + ": " + text;
    if (failure) {
      *failure = std::move(text);
    } else {
      ADD_FAILURE() << text;
    }
    return nullptr;
  };
  // The reason is always collected here, so that it is reported once and with the address in
  // front.
  std::string connectFailure;
  auto connection = HttpConnection::connect(port, &connectFailure, receiveBufferBytes);
  if (!connection) return fail(connectFailure);

  auto key = randomBytes16();
  HeaderList headers = {{"Upgrade", "websocket"},
                        {"Connection", "Upgrade"},
                        {"Sec-WebSocket-Key", base64(key.data(), key.size())},
                        {"Sec-WebSocket-Version", "13"}};
  // A default gives way to the caller's header of that name, so a test can send, say, another
  // version than 13. This must come before the insertion, or the caller's own headers would be
  // erased too.
  std::erase_if(headers,
                [&](const auto& field) { return hasHeaderNamed(extraHeaders, field.first); });
  headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
  if (!connection->send(formatRequest(port, "GET", target, {}, headers))) {
    return fail(connection->error());
  }
  HttpReply reply = connection->readResponse();
  if (reply.status != 101 || !reply.ok()) return fail("handshake refused: " + reply.describe());
  return std::unique_ptr<StalledWsClient>(new StalledWsClient(std::move(connection)));
}

bool StalledWsClient::sendText(std::string_view text) {
  std::string frame;
  // A final frame with the text opcode. The high bit of the next byte marks the payload as masked,
  // which the protocol demands of clients; its other seven bits hold the length, or 126 or 127
  // when a longer field follows. Five bytes of text start 0x81 0x85.
  frame += static_cast<char>(0x81);
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else if (text.size() <= 0xffff) {
    // Two length bytes, high one first: 300 bytes give 0xFE 0x01 0x2C.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(text.size() >> 8);
    frame += static_cast<char>(text.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    // Eight length bytes, highest first, as the protocol orders them.
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((static_cast<std::uint64_t>(text.size()) >> shift) & 0xff);
    }
  }
  auto mask = randomBytes16();
  // A mask has four bytes, so the rest of the 16 goes unused. Byte i of the text is XORed with
  // mask byte i % 4: byte 5 with mask byte 1.
  frame.append(reinterpret_cast<const char*>(mask.data()), 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    frame += static_cast<char>(text[i] ^ static_cast<char>(mask[i % 4]));
  }
  return connection_->send(frame);
}

bool StalledWsClient::sendRaw(std::string_view bytes) { return connection_->send(bytes); }

bool StalledWsClient::serverClosed(std::chrono::milliseconds deadline) {
  bool closed = connection_->peerClosed(deadline);
  // Adds to what earlier calls drained, without waiting any longer.
  drained_ += connection_->readAvailable(std::chrono::milliseconds(0));
  return closed;
}

std::string withoutTimestamp(std::string frame) {
  static constexpr std::string_view kKey = "\"timestamp\":\"";
  std::size_t pos = 0;
  while ((pos = frame.find(kKey, pos)) != std::string::npos) {
    std::size_t value = pos + kKey.size();
    // The size is tested first, so that the closing quote can be looked up. In a frame starting
    // {"timestamp":" the value begins at 14 and the quote must stand at 33.
    if (frame.size() >= value + 20 && frame[value + 19] == '"' &&
        isTimestampText(std::string_view(frame).substr(value, 19))) {
      frame.replace(value, 19, "T");
    }
    // Goes on behind the key whether or not the value was replaced; searching from the key itself
    // would find it forever.
    pos = value;
  }
  return frame;
}

bool isTimestampText(std::string_view text) {
  // The length comes first: the fixed positions below exist only in a text of 19 characters.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  // Where the fields start: the year is four digits wide, the others two. number() relies on this
  // check.
  for (std::size_t at : {0, 5, 8, 11, 14, 17}) {
    std::size_t width = at == 0 ? 4 : 2;
    if (!allDigits(text.substr(at, width))) return false;
  }
  int year = number(text.substr(0, 4));
  int month = number(text.substr(5, 2));
  int day = number(text.substr(8, 2));
  // The month is tested before daysInMonth() uses it as an index. 2024-02-29 passes and 2023-02-29
  // does not; hour 24 and second 60 are refused.
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) &&
         number(text.substr(11, 2)) <= 23 && number(text.substr(14, 2)) <= 59 &&
         number(text.substr(17, 2)) <= 59;
}

}  // namespace palaverly::testing
