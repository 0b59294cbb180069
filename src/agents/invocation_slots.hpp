#pragma once
// The bound on agent invocations in flight: gateway requests and tool runs together. A turn
// takes a slot before it invokes its agent and gives it back after; past the bound, turns wait
// in arrival order, those a person started ahead of those relayed from agent to agent.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace palaverly::agents {

class InvocationSlots {
 public:
  enum class Priority {
    person,  // a direct turn, or a first turn of a group message
    relay,   // a turn that answers another agent's reply
  };

  // `limit` slots; 0 means no bound.
  explicit InvocationSlots(std::size_t limit);
  InvocationSlots(const InvocationSlots&) = delete;
  InvocationSlots& operator=(const InvocationSlots&) = delete;
  ~InvocationSlots();

  // A slot held; given back when it goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class InvocationSlots;
    explicit Slot(InvocationSlots* owner) : owner_(owner) {}
    InvocationSlots* owner_;
  };

  // Waits until a slot is free (at once, below the bound). Cancelled, the wait ends with
  // operation_aborted and leaves the line.
  boost::asio::awaitable<Slot> acquire(Priority priority);

  // Invocations holding a slot now, and turns waiting for one.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  void release();
  void withdraw(const std::shared_ptr<Waiter>& waiter);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;  // in line and not withdrawn
  std::deque<std::shared_ptr<Waiter>> people_;
  std::deque<std::shared_ptr<Waiter>> relays_;
};

}  // namespace palaverly::agents
