#pragma once
// Where the frames for one peer go: queued at once from any thread, and written out by the
// peer's own writer. The hub holds its pages as frame sinks; a WebSocket connection is one, and
// tests hold their own.
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace palaverly::base {

// One or more whole frames as they go on the wire, shared by every peer they are sent to.
using SharedFrames = std::shared_ptr<const std::string>;

class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // Queues blocks of frames behind those queued before, in order; never waits. A sink may
  // write them at once, from the calling thread, when nothing of its own is waiting. Returns
  // false when the queue has passed its bound: the sink is then being closed and the caller
  // should drop it.
  virtual bool sendBlocks(std::span<const SharedFrames> blocks) = 0;

  // Puts `first` ahead of everything queued so far and starts the writer. Until this is called,
  // queued frames wait. `first` counts toward the bound like any block, as the oldest one.
  virtual void startWriting(std::vector<SharedFrames> first) = 0;

  // Closes the sink; queued and later frames are dropped.
  virtual void close() = 0;

  // The keep-alive: when the peer has sent anything since the previous ping, queues `ping`
  // (one block shared by every peer) ahead of the frames not yet being written, so that a long
  // queue does not hold it back. A peer that has sent nothing is closed as gone away (1001),
  // and false tells the caller to drop it.
  virtual bool ping(const SharedFrames& ping) = 0;

  // Closes as going away (1001) for a stop of the server: the frames queued so far go out
  // first, then the close frame, and nothing queued later.
  virtual void goAway() = 0;
};

}  // namespace palaverly::base
