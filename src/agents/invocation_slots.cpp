#include "agents/invocation_slots.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace palaverly::agents {

namespace asio = boost::asio;

// One turn waiting for a slot. The channel holds the one wake-up it gets, so that a slot handed
// over before the turn begins to wait is not lost; it is safe to send to from any thread.
struct InvocationSlots::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool inLine = true;  // under the slots' lock
};

InvocationSlots::InvocationSlots(std::size_t limit) : limit_(limit) {}

InvocationSlots::~InvocationSlots() = default;

InvocationSlots::Slot::Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

InvocationSlots::Slot::~Slot() {
  if (owner_) owner_->release();
}

asio::awaitable<InvocationSlots::Slot> InvocationSlots::acquire(Priority priority) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (limit_ == 0 || running_ < limit_) {
      ++running_;
    } else {
      waiter = std::make_shared<Waiter>(executor);
      (priority == Priority::person ? people_ : relays_).push_back(waiter);
      ++waiting_;
    }
  }
  // A slot handed over keeps the count: the one who gave it back did not take it off.
  if (waiter) {
    try {
      co_await waiter->wake.async_receive(asio::use_awaitable);
    } catch (...) {
      // Cancelled while waiting: the turn leaves the line, or hands on the slot it was given.
      withdraw(waiter);
      throw;
    }
  }
  co_return Slot(this);
}

void InvocationSlots::withdraw(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mu_);
    if (waiter->inLine) {
      // Left where it stands and skipped when its turn comes: a stop withdraws every waiter
      // at once, and taking each out of the middle of the line would cost the line's length.
      waiter->inLine = false;
      --waiting_;
      return;
    }
  }
  // No longer in line: release() took it off and its slot is on the way.
  release();
}

void InvocationSlots::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    for (auto* queue : {&people_, &relays_}) {
      while (!next && !queue->empty()) {
        next = std::move(queue->front());
        queue->pop_front();
        if (!next->inLine) next.reset();
      }
    }
    if (!next) {
      --running_;
      return;
    }
    next->inLine = false;
    --waiting_;
  }
  next->wake.try_send(boost::system::error_code{});
}

std::size_t InvocationSlots::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t InvocationSlots::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace palaverly::agents
