#include "morvel/event.h"

#include <chrono>
#include <cmath>

namespace tarvic {
namespace morvel {

void Event::signal() {
  std::lock_guard<std::mutex> guard(mutex_);
  full_.store(true, std::memory_order_release);
  cond_.notify_all();
}

bool Event::wait() {
  std::unique_lock<std::mutex> guard(mutex_);
  cond_.wait(guard, [this] { return full_.load(std::memory_order_relaxed); });
  full_.store(false, std::memory_order_relaxed);
  return true;
}

bool Event::wait(double timeOut) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (std::isnan(timeOut))
    timeOut = 0;
  if (timeOut > 0) {
    // Clamp very long time-outs so that the deadline arithmetic cannot overflow.
    const double limit = 1e9;
    auto span = std::chrono::duration<double>(timeOut < limit ? timeOut : limit);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(span);
    if (!cond_.wait_until(guard, deadline,
                          [this] { return full_.load(std::memory_order_relaxed); }))
      return false;
  }
  return full_.exchange(false, std::memory_order_relaxed);
}

bool Event::tryWait() {
  // A signal racing with this call may as well come after it.
  if (!full_.load(std::memory_order_acquire))
    return false;
  std::lock_guard<std::mutex> guard(mutex_);
  return full_.exchange(false, std::memory_order_relaxed);
}

}  // namespace morvel
}  // namespace tarvic
