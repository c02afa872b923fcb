#include "morvel/event.h"

#include <chrono>
#include <cmath>

namespace tarvic {
namespace morvel {

void Event::signal() {
  std::lock_guard<std::mutex> guard(mutex_);
  full_ = true;
  cond_.notify_all();
}

bool Event::wait() {
  std::unique_lock<std::mutex> guard(mutex_);
  cond_.wait(guard, [this] { return full_; });
  full_ = false;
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
    if (!cond_.wait_until(guard, deadline, [this] { return full_; }))
      return false;
  }
  bool wasFull = full_;
  full_ = false;
  return wasFull;
}

bool Event::tryWait() {
  std::lock_guard<std::mutex> guard(mutex_);
  bool wasFull = full_;
  full_ = false;
  return wasFull;
}

}  // namespace morvel
}  // namespace tarvic
