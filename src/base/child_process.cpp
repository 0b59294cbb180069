#include "base/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/child_spawn.hpp"
#include "base/unique_fd.hpp"

namespace palaverly::base {
namespace {

namespace asio = boost::asio;
using Outcome = Result<ChildProcessResult>;
using boost::system::error_code;

// The first and the last `keep` bytes of a stream, in memory bounded by the keep.
class HeadAndTail {
 public:
  explicit HeadAndTail(std::size_t keep) : keep_(keep) {}

  void append(std::string_view bytes) {
    total_ += bytes.size();
    const std::size_t toHead = std::min(bytes.size(), keep_ - head_.size());
    head_.append(bytes.substr(0, toHead));
    bytes.remove_prefix(toHead);
    if (bytes.empty()) return;
    tail_.append(bytes);
    // Trimmed only once it holds twice the keep, so that each byte is moved a bounded number
    // of times.
    if (tail_.size() > keep_ && tail_.size() - keep_ > keep_) trimTail();
  }

  std::string take() {
    if (tail_.size() > keep_) trimTail();
    const std::size_t omitted = total_ - head_.size() - tail_.size();
    if (omitted == 0) return head_ + tail_;
    return head_ + "\n... [" + std::to_string(omitted) + " bytes omitted] ...\n" + tail_;
  }

 private:
  void trimTail() { tail_.erase(0, tail_.size() - keep_); }

  std::size_t keep_;
  std::size_t total_ = 0;
  std::string head_;
  std::string tail_;
};

// The caller's completion handler, whatever its type. Works around Asio 1.81, whose
// any_completion_handler recurses without end when it is moved from an lvalue.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Outcome outcome) = 0;
};

template <typename Handler>
class CompletionOf final : public Completion {
 public:
  explicit CompletionOf(Handler handler) : handler_(std::move(handler)) {}
  void complete(Outcome outcome) override {
    // The run is over: a cancellation from now on is not this run's.
    if (auto slot = asio::get_associated_cancellation_slot(handler_); slot.is_connected()) slot.clear();
    std::move(handler_)(std::move(outcome));
  }

 private:
  Handler handler_;
};

// Both pipes read to their end and the exit learnt from the pidfd, all on one strand; the
// caller is resumed once all three are done.
class ChildWatch : public std::enable_shared_from_this<ChildWatch> {
 public:
  ChildWatch(const asio::any_io_executor& executor, std::string program, std::size_t errorKeep,
             std::size_t outputLimit)
      : executor_(executor),
        outputLimit_(outputLimit),
        strand_(asio::make_strand(executor)),
        output_(strand_),
        error_(strand_),
        pidfd_(strand_),
        killTimer_(strand_),
        program_(std::move(program)),
        errorText_(errorKeep) {}

  // Takes the descriptors over one by one, so that none is lost when registering one fails.
  // Once the pidfd is taken, the child is this watch's to reap.
  Result<void> adopt(Spawned& spawned) {
    error_code ec;
    pidfd_.assign(spawned.pidfd.get(), ec);
    if (ec) {
      killAndReap(spawned.pidfd.get());
      reaped_ = true;
      return failure("watching " + program_ + ": " + lowerFirst(ec.message()));
    }
    spawned.pidfd.release();
    for (auto [fd, descriptor] :
         {std::pair{&spawned.output, &output_}, {&spawned.error, &error_}}) {
      descriptor->assign(fd->get(), ec);
      if (ec) return failure("watching " + program_ + ": " + lowerFirst(ec.message()));
      fd->release();
    }
    return {};
  }

  // The child never outlives the watch unreaped, even when the io_context goes first.
  ~ChildWatch() {
    if (!reaped_) killAndReap(pidfd_.native_handle());
  }

  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  void start(std::unique_ptr<Completion> completion) {
    completion_ = std::move(completion);
    readOutput();
    readError();
    awaitExit();
  }

  // The caller no longer wants the answer: the program is asked to end (SIGTERM) and made to
  // (SIGKILL) after kTerminateGrace. It is still watched to its end and reaped as usual.
  void terminate() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->reaped_ || self->terminating_) return;
      self->terminating_ = true;
      ::syscall(SYS_pidfd_send_signal, self->pidfd_.native_handle(), SIGTERM, nullptr, 0);
      self->killTimer_.expires_after(kTerminateGrace);
      self->killTimer_.async_wait([self](error_code ec) {
        if (!ec && !self->reaped_) ::syscall(SYS_pidfd_send_signal, self->pidfd_.native_handle(), SIGKILL, nullptr, 0);
      });
    });
  }

 private:
  void readOutput() {
    output_.async_read_some(
        asio::buffer(outputBuffer_),
        [self = shared_from_this()](error_code ec, std::size_t size) { self->onOutput(ec, size); });
  }

  void onOutput(error_code ec, std::size_t size) {
    result_.standardOutput.append(outputBuffer_.data(), size);
    if (!ec && result_.standardOutput.size() > outputLimit_) {
      // A program that writes without end would take the server's memory: it goes, and what
      // it wrote with it. Both pipes are given up, since a child of its own may still hold
      // them; that one dies of the closed pipe once it writes again.
      if (!failure_) {
        failure_ = "reading standard output of " + program_ + ": more than " + std::to_string(outputLimit_) + " bytes";
      }
      if (!reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), SIGKILL, nullptr, 0);
      result_.standardOutput.clear();
      output_.close(ec);
      error_.close(ec);  // its pending read ends, aborted, and counts itself done
      return finishOne();
    }
    if (!ec) return readOutput();
    if (!endedByClose(ec)) noteFailure("reading standard output of " + program_, ec);
    output_.close(ec);
    finishOne();
  }

  void readError() {
    error_.async_read_some(
        asio::buffer(errorBuffer_),
        [self = shared_from_this()](error_code ec, std::size_t size) { self->onError(ec, size); });
  }

  void onError(error_code ec, std::size_t size) {
    errorText_.append(std::string_view(errorBuffer_.data(), size));
    if (!ec) return readError();
    if (!endedByClose(ec)) noteFailure("reading standard error of " + program_, ec);
    error_.close(ec);
    finishOne();
  }

  void awaitExit() {
    pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](error_code ec) { self->onExitReady(ec); });
  }

  void onExitReady(error_code ec) {
    if (ec) {
      noteFailure("waiting for " + program_, ec);
      return finishOne();
    }
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED | WNOHANG) !=
        0) {
      if (errno == EINTR || errno == EAGAIN) return awaitExit();
      noteFailure("waiting for " + program_, error_code(errno, boost::system::system_category()));
      return finishOne();
    }
    if (info.si_pid == 0) return awaitExit();
    reaped_ = true;
    killTimer_.cancel();
    recordExit(info);
    if (terminating_) {
      // Nobody waits for its output any more, and a child of its own may hold the pipes open
      // for as long as it likes: the pending reads end, aborted, and count themselves done.
      error_code ignored;
      output_.close(ignored);
      error_.close(ignored);
    }
    finishOne();
  }

  void recordExit(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
      result_.exitCode = info.si_status;
      return;
    }
    result_.exitCode = -1;
    result_.signal = info.si_status;
    result_.coreDumped = info.si_code == CLD_DUMPED;
  }

  // The pipe's end, or its read given up once a terminated program was reaped.
  bool endedByClose(error_code ec) const {
    return ec == asio::error::eof || (terminating_ && reaped_ && ec == asio::error::operation_aborted);
  }

  void noteFailure(const std::string& what, error_code ec) {
    if (!failure_) failure_ = what + ": " + lowerFirst(ec.message());
  }

  void finishOne() {
    if (--pending_ > 0) return;
    result_.standardError = errorText_.take();
    Outcome outcome = failure_ ? Outcome(failure(std::move(*failure_))) : Outcome(std::move(result_));
    // Posted to the caller's own executor, so that it does not run inside this strand.
    asio::post(executor_,
               [completion = std::move(completion_), outcome = std::move(outcome)]() mutable {
                 completion->complete(std::move(outcome));
               });
  }

  static constexpr std::size_t kBufferSize = 64 * 1024;
  static constexpr std::chrono::seconds kTerminateGrace{5};

  asio::any_io_executor executor_;
  std::size_t outputLimit_;
  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor output_;
  asio::posix::stream_descriptor error_;
  asio::posix::stream_descriptor pidfd_;
  asio::steady_timer killTimer_;
  std::string program_;
  std::array<char, kBufferSize> outputBuffer_;
  std::array<char, kBufferSize> errorBuffer_;
  ChildProcessResult result_;
  HeadAndTail errorText_;
  std::optional<std::string> failure_;
  int pending_ = 3;
  bool reaped_ = false;
  bool terminating_ = false;
  std::unique_ptr<Completion> completion_;
};

// Kept out of the coroutine: works around GCC 12, which miscompiles a lambda with captures
// written inside a co_await expression.
auto watchToEnd(std::shared_ptr<ChildWatch> watch) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      // The watch leaves the lambda: the coroutine that keeps the lambda is itself kept by the
      // watch, and the pending reads must be the watch's only owners.
      [watch = std::move(watch)](auto handler) mutable {
        using Handler = decltype(handler);
        std::shared_ptr<ChildWatch> started = std::move(watch);
        // Weakly held: the pending reads alone keep the watch.
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<ChildWatch>(started)](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
            if (auto watched = weak.lock()) watched->terminate();
          });
        }
        started->start(std::make_unique<CompletionOf<Handler>>(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Outcome> runChildProcess(ChildProcessSpec spec, std::size_t standardErrorKeep,
                                         std::size_t standardOutputLimit) {
  auto spawned = spawnChild(spec);
  if (!spawned) co_return std::move(spawned).error();
  const auto executor = co_await asio::this_coro::executor;
  auto watch = std::make_shared<ChildWatch>(executor, std::move(spec.program), standardErrorKeep,
                                            standardOutputLimit);
  auto adopted = watch->adopt(*spawned);
  if (!adopted) co_return std::move(adopted).error();
  auto outcome = co_await watchToEnd(std::move(watch));
  co_return outcome;
}

std::string exitDescription(const ChildProcessResult& result) {
  if (result.signal == 0) return "exit status " + std::to_string(result.exitCode);
  std::string text = "signal: " + signalReason(result.signal);
  if (result.coreDumped) text += " (core dumped)";
  return text;
}

}  // namespace palaverly::base
