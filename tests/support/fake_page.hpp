#pragma once
// A page as the hub sees it, without a socket: frames go into a real outbound queue, and the
// test plays the page's writer, draining it a few bytes at a time and reading the frames back.
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/frame_sink.hpp"
#include "base/outbound_queue.hpp"

namespace palaverly::testing {

class FakePage final : public base::FrameSink {
 public:
  explicit FakePage(std::size_t boundBytes = 4 * 1024 * 1024) : queue_(boundBytes) {}

  // Each block counts as a send of its own, up to the first the page refuses.
  bool sendBlocks(std::span<const base::SharedFrames> blocks) override {
    std::lock_guard lock(mu_);
    for (const base::SharedFrames& frames : blocks) {
      ++sends_;
      if (closed_) return false;
      if (!queue_.push(frames)) closed_ = true;
      if (closed_) return false;
    }
    return true;
  }
  void startWriting(std::vector<base::SharedFrames> first) override {
    std::lock_guard lock(mu_);
    if (!queue_.putFirst(std::move(first), true)) closed_ = true;
    started_ = true;
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  // A page that answers every ping, until the test says it has stopped: its next ping then
  // finds it silent, as a connection does.
  bool ping(const base::SharedFrames& ping) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (!answering_) {
      closed_ = goneAway_ = true;
      return false;
    }
    pings_.push_back(ping);
    return true;
  }
  void goAway() override {
    std::lock_guard lock(mu_);
    closed_ = goneAway_ = true;
  }

  void stopAnswering() {
    std::lock_guard lock(mu_);
    answering_ = false;
  }
  std::vector<base::SharedFrames> pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }
  bool goneAway() {
    std::lock_guard lock(mu_);
    return goneAway_;
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // How many blocks of frames the hub has handed to this page: each is a write of its own.
  std::size_t sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }

  // From now on payloads() keeps the presence frames ("kind":"presence": who is in the room,
  // which agent is at work), which it otherwise leaves out: most tests are about other frames.
  void seePresence() {
    std::lock_guard lock(mu_);
    seePresence_ = true;
  }

  // The payloads of every text frame written so far, once the hub has let the writer start;
  // `chunk` bytes go out per write, so frames are cut across writes.
  std::vector<std::string> payloads(std::size_t chunk = 7) {
    std::lock_guard lock(mu_);
    if (started_) {
      while (queue_.takeWaiting()) {
        iovec parts[16];
        const std::size_t count = queue_.gather(parts);
        std::size_t written = 0;
        for (std::size_t i = 0; i < count && written < chunk; ++i) {
          const std::size_t take = std::min(chunk - written, parts[i].iov_len);
          wire_.append(static_cast<const char*>(parts[i].iov_base), take);
          written += take;
        }
        queue_.freeBound(queue_.markWritten(written));
      }
    }
    auto frames = decodeFrames(wire_);
    if (!seePresence_) {
      // The server writes the kind as a member, never inside a text, where its quotes are escaped.
      std::erase_if(frames, [](const std::string& frame) { return frame.find(R"("kind":"presence")") != std::string::npos; });
    }
    return frames;
  }

  // The text of member `key` in a frame's JSON, escapes kept as sent; none when it is absent.
  static std::optional<std::string> field(std::string_view payload, std::string_view key) {
    const std::string opening = "\"" + std::string(key) + "\":\"";
    std::size_t at = payload.find(opening);
    if (at == std::string_view::npos) return std::nullopt;
    at += opening.size();
    std::size_t end = at;
    while (end < payload.size() && payload[end] != '"') end += payload[end] == '\\' ? 2 : 1;
    return std::string(payload.substr(at, end - at));
  }

  // Server frames: final, unmasked, the length in 7, 16 or 64 bits.
  static std::vector<std::string> decodeFrames(const std::string& wire) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 2 <= wire.size()) {
      std::size_t length = static_cast<unsigned char>(wire[at + 1]) & 0x7F;
      std::size_t head = 2;
      if (length == 126 || length == 127) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(wire[at + 2 + i]);
        head += bytes;
      }
      if (at + head + length > wire.size()) break;
      out.push_back(wire.substr(at + head, length));
      at += head + length;
    }
    return out;
  }

 private:
  std::mutex mu_;
  base::OutboundQueue queue_;
  std::string wire_;
  bool started_ = false;
  bool closed_ = false;
  bool answering_ = true;
  bool goneAway_ = false;  // closed with 1001
  bool seePresence_ = false;
  std::size_t sends_ = 0;
  std::vector<base::SharedFrames> pings_;
};

}  // namespace palaverly::testing
