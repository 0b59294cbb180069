#pragma once
// Internal to src/net: the WebSocket connection over a bare socket. Its reading (the page's
// frames in, handed to the session) is in websocket_reading.cpp; its queue, writers and close
// in websocket_connection.cpp.
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/outbound_queue.hpp"
#include "base/pages_memory.hpp"
#include "net/request_memory.hpp"
#include "net/websocket_connection.hpp"
#include "net/websocket_frames.hpp"

namespace palaverly::net {

// Bytes taken from the socket per read; what a page sends is small.
inline constexpr std::size_t kWebSocketReadChunk = 64 * 1024;

class SocketWebSocketConnection final : public WebSocketConnection,
                                        public std::enable_shared_from_this<SocketWebSocketConnection> {
 public:
  using tcp = boost::asio::ip::tcp;

  SocketWebSocketConnection(tcp::socket socket, std::string early, RequestMemory* requestMemory,
                            base::PagesMemory* pagesMemory)
      : socket_(std::move(socket)), fd_(socket_.native_handle()), inbound_(kInboundMessageLimit),
        requestMemory_(requestMemory), pagesMemory_(pagesMemory) {
    boost::system::error_code ignored;
    // Frames must not wait for the peer's acknowledgement of the ones before.
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    inbound_.append(early);
  }

  void startReading(std::unique_ptr<Session> session) override;

  // Called by the hub's writer of this page's group. A page with nothing waiting is written at
  // once from the calling thread, so that the usual case of a page keeping up costs one
  // `sendmsg` and no hand-off to the connection's strand; only what the socket does not take is
  // queued for the connection's own writer. The lock is held across the write: it keeps the
  // socket from being closed meanwhile, and the writer from starting.
  bool sendBlocks(std::span<const SharedFrames> blocks) override;

  // The history, and whatever the hub queued behind it while the page joined, leaves from the
  // joining thread in one write, as a batch does from a group's writer: a post to the strand
  // would wait for a thread to wake up and take it, and that wait was the join's tail.
  void startWriting(std::vector<SharedFrames> first) override;

  bool ping(const SharedFrames& ping) override;

  void goAway() override;

  void close() override;

 private:
  // Where the connection is in its life. Set under the lock; the reads, which take none, look
  // only for `closed`.
  enum class State {
    joining,            // frames wait until the join's history is handed over
    open,
    answeringClose,     // the close frame that answers the page's is the last one queued
    closingAfterFrame,  // the session has let go: the socket closes once the close frame is out
                        // (or once the socket is full: a page that does not read is not waited for)
    stopping,           // the server's stop: what is queued goes, then the close frame, however
                        // long the socket is full; then the sending side is shut
    stoppingReleased,   // the same, the session gone: the socket closes once the close frame is out
    awaitingPageClose,  // the stop's close frame is out and the sending side shut
    closed,
  };
  enum class Received { bytes, wait, end };
  enum class WriteOutcome { progress, full, failed };

  // Hands the session every whole message the socket has, then waits for more: the pending
  // wait's handler is what keeps the connection reading.
  void readAvailable();

  // False when the session failed on it and reading has ended.
  bool deliver(std::string message);

  // The session goes before the connection closes: a page leaves the room first, so that no
  // broadcast starts on a connection being closed. That also breaks the cycle of a page in
  // the room, which the room holds and which holds its place in the room.
  void endReading();

  Received receive();

  // A frame or message received in part is an unfinished request: its bytes count with those of
  // the requests being read, and the connection that holds the most past their bound is
  // closed (by its closer, which counts it). False when this one was chosen. A connection
  // between messages holds nothing.
  bool accountInbound(std::size_t incoming = 0);

  bool queueCountedLocked(SharedFrames frames, bool reply = false);

  // A pong counts toward the bound, so that a page that pings and never reads is let go too,
  // and it is a block of this page's own in the pages' account.
  void queueReply(std::string frame);

  // What this page holds unsent, for the pages' account to choose from. A page enters the account
  // the first time it holds something, and stays: an idle page that never did costs it nothing,
  // and one whose queue comes and goes under load does not enter and leave each time.
  void noteHoldingLocked();

  // The last frame this connection sends. Messages queued and not yet taken by the writer are
  // dropped: once the page has closed, or broken the protocol, nothing more is meant for it.
  // Answers to its pings still go first, as they were read before the close.
  void queueClosing(SharedFrames frame);

  // A close of the server's own. `keepQueued` (a stop of the server): what is queued goes out
  // first, a full socket is waited for (the stop's deadline bounds the wait), and once the
  // close frame is out the sending side is shut while the page's answer is read, so that
  // messages the page sends meanwhile do not turn the close into a reset that would destroy
  // the close frame unread. Otherwise the page has stopped answering pings and would never
  // answer the close either: what is queued is dropped, and the socket closes once the close
  // frame is out.
  void goAwayLocked(bool keepQueued);

  static SharedFrames goingAwayFrame();

  // One gathered write of what waits, from the calling thread and without waiting, while no
  // writer runs (the lock keeps one from starting). What the socket does not take goes on with
  // the connection's writer, which holds it as begun.
  void writeWaitingNowLocked();

  // The one place this connection writes: `parts` go out in one gathered `sendmsg`, as far as
  // the socket takes them now (the socket never blocks). The bytes taken, 0 when the socket is
  // full; none when it failed.
  std::optional<std::size_t> writeNow(std::span<iovec> parts);

  // What the writer holds (taken from the queue), written as far as the socket takes it now.
  std::optional<std::size_t> writeTakenNow();

  // Frames are still taken: the connection is neither closing nor closed.
  bool takesFrames() const { return state() == State::joining || state() == State::open; }

  void startWriterLocked();

  void runWriterLocked();

  void closeLocked();

  // On the strand, so that no read, wait or write is using the socket meanwhile.
  void closeSocket();

  // The one writer of this connection: writes whatever is queued, as many frames to a write as
  // there are, until the queue is empty or the socket is full.
  void writeQueued();

  // Everything queued is out: once it ended with the close frame, the connection closes if its
  // session has let go, or, in the server's stop, shuts its sending side to read the answer.
  void finishQueueLocked();

  // One gathered write of the frames taken, without waiting.
  WriteOutcome writeSome();

  // An idle page keeps no list of frames.
  void stopWritingLocked();

  State state() const { return state_.load(std::memory_order_relaxed); }
  void setState(State next) { state_.store(next, std::memory_order_relaxed); }

  tcp::socket socket_;
  const int fd_;
  InboundFrames inbound_;
  RequestMemory* const requestMemory_;
  RequestMemory::Holder inboundHolder_;  // on the strand; empty until a frame comes in part
  std::size_t inboundReported_ = 0;      // what it was last told
  base::PagesMemory* const pagesMemory_;
  base::PagesMemory::Page pagesHolder_;  // under the lock; empty until the page holds something
  std::unique_ptr<Session> session_;  // on the strand; while reading

  std::mutex mutex_;  // guards the queue (but for the writer's own part), the state and the writer's flag
  base::OutboundQueue queue_{kOutboundQueueLimit};
  std::atomic<State> state_{State::joining};
  // A writer is posted or runs on the strand (writing, or waiting for the socket): whatever the
  // state, there is at most one, and it takes what is queued meanwhile.
  bool writerRunning_ = false;
  // Whether the page has sent anything since the last keep-alive ping; the handshake counts.
  std::atomic<bool> heard_{true};

  // The reading thread's buffer: a page that sits idle holds none of its own.
  static std::array<char, kWebSocketReadChunk>& readScratch() {
    thread_local std::array<char, kWebSocketReadChunk> scratch;
    return scratch;
  }
  static SharedFrames share(std::string frames) { return std::make_shared<const std::string>(std::move(frames)); }
};

// The connection the upgrade hands its socket to. `early` holds bytes the page sent behind its
// handshake request, read with the request. The frames a page has sent in part count in
// `requestMemory` as an unfinished request would, and the bytes queued for it in `pagesMemory`;
// either may be null, counting nothing.
std::shared_ptr<WebSocketConnection> makeWebSocketConnection(boost::asio::ip::tcp::socket socket, std::string early,
                                                             RequestMemory* requestMemory = nullptr,
                                                             base::PagesMemory* pagesMemory = nullptr);

}  // namespace palaverly::net
