/*
 * Sends the owner's notifications in the background and can abandon them at a stop. notifyOwner
 * builds the request, enters it in the shared Sending list and spawns sendNotification, whose
 * RequestEnded guard takes the entry out again when the task ends. stop() closes the list to new
 * requests, signals each one on its own strand and waits until the list is empty. Sending is held
 * by shared_ptr, so tasks may finish after the notifier is gone.
 */
#include "services/notification.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include "base/metrics.hpp"
#include "base/done_signal.hpp"
#include "base/spawn_detached.hpp"

namespace palaverly::services {
namespace {

constexpr std::size_t kPreviewBytes = 200;

}  // namespace

// The requests under way, for a stop: each runs on a strand of its own with a signal that
// abandons it, emitted there only (see spawnDetached).
struct OwnerNotifier::Sending {
  // The signal is held weakly: the list only needs to reach it while the task lives, and must not
  // prolong its life.
  struct Request {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::weak_ptr<boost::asio::cancellation_signal> abandon;
  };

  std::mutex mu;
  bool stopped = false;
  std::list<Request> running;
  std::function<void()> whenNoneRunning;

  void ended(std::list<Request>::iterator request) {
    // The callback is taken out under the lock but called after it is released, so it never runs
    // with mu held; the exchange also makes sure it runs only once.
    std::function<void()> done;
    {
      std::lock_guard lock(mu);
      running.erase(request);
      if (running.empty()) done = std::exchange(whenNoneRunning, nullptr);
    }
    if (done) done();
  }
};

namespace {

// Tells the notifier that the request has ended, whichever way its task goes.
struct RequestEnded {
  RequestEnded(std::shared_ptr<OwnerNotifier::Sending> sending,
               std::list<OwnerNotifier::Sending::Request>::iterator request)
      : sending(std::move(sending)), request(request) {}
  std::shared_ptr<OwnerNotifier::Sending> sending;
  // Stays valid while other requests come and go, as erasing from a std::list leaves the iterators
  // to its other elements alone.
  std::list<OwnerNotifier::Sending::Request>::iterator request;
  RequestEnded(const RequestEnded&) = delete;
  RequestEnded& operator=(const RequestEnded&) = delete;
  ~RequestEnded() { sending->ended(request); }
};

boost::asio::awaitable<void> sendNotification(base::HttpFetch fetch, base::HttpClientRequest request,
                                              std::chrono::milliseconds timeout,
                                              std::shared_ptr<OwnerNotifier::Sending> sending,
                                              std::list<OwnerNotifier::Sending::Request>::iterator place) {
  // Lives in the coroutine's frame, so its destructor runs on a normal return and on an exception
  // alike; without it the entry would stay and stop() would wait out its bound.
  const RequestEnded ended(std::move(sending), place);
  // Whatever comes back, the chat goes on as before.
  auto result = co_await fetch(std::move(request), timeout);
  // A response outside 200 to 299, such as 404, counts as failed, just like a fetch that brought
  // no response.
  const bool sent = result && result->status >= 200 && result->status < 300;
  base::Metrics::add(sent ? base::metrics().notificationsSent : base::metrics().notificationsFailed);
}

}  // namespace

// A text of 200 bytes is returned whole; one of 250 comes out as 203 bytes, the dots included.
std::string cutPreview(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  std::string preview(text.substr(0, kPreviewBytes));
  preview += "...";
  return preview;
}

OwnerNotifier::OwnerNotifier(boost::asio::any_io_executor executor, NotificationSettings settings,
                             base::HttpFetch fetch)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      fetch_(std::move(fetch)),
      sending_(std::make_shared<Sending>()) {}

void OwnerNotifier::notifyOwner(std::string from, std::string text) const {
  if (settings_.topicUrl.empty()) return;
  base::HttpClientRequest request;
  request.method = "POST";
  request.url = settings_.topicUrl;
  request.headers = {{"Title", "palaverly \xE2\x80\x94 " + from},
                     {"Authorization", "Bearer " + settings_.accessToken},
                     {"Click", settings_.chatUrl}};
  request.body = from + ": " + cutPreview(text);
  auto abandon = std::make_shared<boost::asio::cancellation_signal>();
  std::lock_guard lock(sending_->mu);
  // Checked under the lock that also covers the insertion, so a request is either refused here or
  // in the list that stop() walks; none slips in between.
  if (sending_->stopped) return;
  // Spawned under the lock, so that a stop that finds the request finds its signal connected.
  const auto place = sending_->running.insert(
      sending_->running.end(), Sending::Request{boost::asio::make_strand(executor_), abandon});
  base::spawnDetached(place->strand,
                      sendNotification(fetch_, std::move(request), settings_.timeout, sending_, place),
                      "owner notification from " + from, std::move(abandon));
}

boost::asio::awaitable<bool> OwnerNotifier::stop(std::chrono::steady_clock::duration bound) const {
  auto done = base::DoneSignal::make(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(sending_->mu);
    sending_->stopped = true;
    for (const auto& request : sending_->running) {
      // Posted rather than emitted here, because a cancellation signal may not be used from one
      // thread while the task on the strand is using it. The lock() fails when the task has
      // already finished, and then there is nothing to abandon.
      boost::asio::post(request.strand, [abandon = request.abandon] {
        if (auto signal = abandon.lock()) signal->emit(boost::asio::cancellation_type::terminal);
      });
    }
    // With nothing under way no task is left to call whenNoneRunning, so the signal is set at
    // once. Otherwise the last task sets it; the lock held since the flag was set keeps that task
    // from ending unnoticed between this test and the assignment.
    if (sending_->running.empty()) {
      done->set();
    } else {
      sending_->whenNoneRunning = [done] { done->set(); };
    }
  }
  co_return co_await done->wait(bound);
}

}  // namespace palaverly::services
