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
    }
  }
  // A slot handed over keeps the count: the one who gave it back did not take it off.
  if (waiter) co_await waiter->wake.async_receive(asio::use_awaitable);
  co_return Slot(this);
}

void InvocationSlots::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    auto& queue = !people_.empty() ? people_ : relays_;
    if (queue.empty()) {
      --running_;
      return;
    }
    next = std::move(queue.front());
    queue.pop_front();
  }
  next->wake.try_send(boost::system::error_code{});
}

std::size_t InvocationSlots::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t InvocationSlots::waiting() const {
  std::lock_guard lock(mu_);
  return people_.size() + relays_.size();
}

}  // namespace palaverly::agents
