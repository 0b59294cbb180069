#include "server/pad_saving.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <utility>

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
  if (armed_) return;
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

void PadSaving::flush() { writeOwed(); }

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
