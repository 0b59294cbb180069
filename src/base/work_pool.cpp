#include "base/work_pool.hpp"

#include <algorithm>

namespace palaverly::base {

WorkPool::WorkPool(std::size_t threads, std::size_t maxWaiting)
    : pool_(std::max<std::size_t>(threads, 1)), capacity_(std::max<std::size_t>(threads, 1) + maxWaiting) {}

WorkPool::~WorkPool() { stop(); }

void WorkPool::stop() {
  stopped_.store(true, std::memory_order_relaxed);
  // The jobs admitted before the flag was seen are in the pool's queue already: join runs them.
  pool_.join();
}

bool WorkPool::admit() {
  if (stopped_.load(std::memory_order_relaxed)) return false;
  if (admitted_.fetch_add(1, std::memory_order_relaxed) < capacity_) return true;
  admitted_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

}  // namespace palaverly::base
