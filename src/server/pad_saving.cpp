#include "server/pad_saving.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/done_signal.hpp"
#include "base/process_log.hpp"
#include "services/pad_file.hpp"

namespace palaverly::server {

PadSaving::PadSaving(const boost::asio::any_io_executor& executor, services::Pad& pad, std::filesystem::path path)
    : pad_(pad), path_(std::move(path)), strand_(boost::asio::make_strand(executor)), timer_(strand_) {
  pad_.onChange([this] { changed(); });
}

void PadSaving::changed() {
  std::lock_guard lock(stateMu_);
  owed_ = true;
  if (armed_ || stopped_) return;
  armed_ = true;
  const auto due = lastWrite_ + kPadWriteInterval;
  boost::asio::post(strand_, [this, due] {
    timer_.expires_at(due);
    timer_.async_wait(boost::asio::bind_executor(strand_, [this](const boost::system::error_code&) {
      {
        std::lock_guard lock(stateMu_);
        armed_ = false;
      }
      writeOwed();
    }));
  });
}

boost::asio::awaitable<bool> PadSaving::stop(std::chrono::steady_clock::duration bound) {
  {
    std::lock_guard lock(stateMu_);
    stopped_ = true;
  }
  auto done = base::DoneSignal::make(co_await boost::asio::this_coro::executor);
  // On the strand: a timer's write under way ends first, and the one still armed is let go.
  boost::asio::post(strand_, [this, done] {
    timer_.cancel();
    writeOwed();
    done->set();
  });
  co_return co_await done->wait(bound);
}

void PadSaving::writeOwed() {
  std::lock_guard writing(writeMu_);
  {
    std::lock_guard lock(stateMu_);
    if (!owed_) return;
    owed_ = false;
    lastWrite_ = std::chrono::steady_clock::now();
  }
  // Taken after the flag is cleared: a change from here on is owed again and written later.
  const auto entries = pad_.snapshot();
  if (auto saved = services::savePadFile(path_, entries); !saved) {
    // Written again at the next change, or at the stop; told once until a write succeeds.
    {
      std::lock_guard lock(stateMu_);
      owed_ = true;
    }
    if (!failing_) base::logLine("pad not saved: " + saved.error().message);
    failing_ = true;
    return;
  }
  if (failing_) base::logLine("pad saved again to " + path_.string());
  failing_ = false;
}

}  // namespace palaverly::server
