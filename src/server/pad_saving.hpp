#pragma once
// Keeps pad.json up to date with the pad: after a change, one write at most kPadWriteInterval
// after the last, so that a burst of sets costs one write, and a write still owed at a clean
// stop made before the process ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "services/pad.hpp"

namespace palaverly::server {

inline constexpr std::chrono::milliseconds kPadWriteInterval{100};

class PadSaving {
 public:
  // Writes run on `executor`'s threads; the server gives the agents' ones, where a slow fsync
  // holds up no page. Hooks itself into the pad's changes.
  PadSaving(const boost::asio::any_io_executor& executor, services::Pad& pad, std::filesystem::path path);
  PadSaving(const PadSaving&) = delete;
  PadSaving& operator=(const PadSaving&) = delete;

  // For the clean stop: no change arms a write from now on; the write under way ends, and the
  // last one writes what the file does not hold yet. Completes once it has been made (true), or
  // after `bound` (false).
  boost::asio::awaitable<bool> stop(std::chrono::steady_clock::duration bound);

 private:
  void changed();
  void writeOwed();

  services::Pad& pad_;
  const std::filesystem::path path_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // on strand_ only

  std::mutex stateMu_;
  bool owed_ = false;   // a change the file does not hold yet
  bool armed_ = false;  // a write is scheduled
  bool stopped_ = false;
  std::chrono::steady_clock::time_point lastWrite_{};

  std::mutex writeMu_;  // one write at a time, each of the pad as it is when it starts
  bool failing_ = false;
};

}  // namespace palaverly::server
