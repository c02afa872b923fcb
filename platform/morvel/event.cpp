#include "morvel/event.h"

#include <chrono>
#include <cmath>

#include "tarvic/tarvicFutex.h"

namespace tarvic {
namespace morvel {

namespace {

const int kEmpty = 0;
const int kSet = 1;
const int kWaited = 2;  // empty, and a waiter may sleep on the word

}  // namespace

void Event::signal() {
  if (state_.exchange(kSet, std::memory_order_release) == kWaited)
    futex::wakeAll(state_);
}

bool Event::wait() {
  for (;;) {
    int seen = kSet;
    if (state_.compare_exchange_strong(seen, kEmpty, std::memory_order_acquire))
      return true;
    // seen is empty or waited: mark the word waited, then sleep while it stays so.
    if (seen == kEmpty && !state_.compare_exchange_strong(seen, kWaited, std::memory_order_relaxed))
      continue;
    futex::wait(state_, kWaited);
  }
}

bool Event::wait(double timeOut) {
  if (std::isnan(timeOut) || timeOut <= 0)
    return tryWait();
  // Clamp very long time-outs so that the deadline arithmetic cannot overflow.
  const double limit = 1e9;
  auto span = std::chrono::duration<double>(timeOut < limit ? timeOut : limit);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(span);
  for (;;) {
    int seen = kSet;
    if (state_.compare_exchange_strong(seen, kEmpty, std::memory_order_acquire))
      return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return tryWait();
    if (seen == kEmpty && !state_.compare_exchange_strong(seen, kWaited, std::memory_order_relaxed))
      continue;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec pause;
    pause.tv_sec = static_cast<time_t>(nanos / 1000000000);
    pause.tv_nsec = static_cast<long>(nanos % 1000000000);
    futex::wait(state_, kWaited, &pause);
  }
}

bool Event::tryWait() {
  // Most looks find nothing to clear: a plain read then spares a locked instruction.
  if (state_.load(std::memory_order_relaxed) != kSet)
    return false;
  int seen = kSet;
  return state_.compare_exchange_strong(seen, kEmpty, std::memory_order_acquire);
}

}  // namespace morvel
}  // namespace tarvic
