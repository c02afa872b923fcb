// The machine's thread hand-off cost: two threads of this process pass a turn back and forth
// through a futex, each sleeping until the other wakes it, as a caller and a library thread
// do through a condition variable. Called on one thread; starts and joins the second itself.
#ifndef VENDRAL_BENCH_NET_HANDOFF_H
#define VENDRAL_BENCH_NET_HANDOFF_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace netbench {

namespace detail {

inline void waitFor(std::atomic<int>& word, int value) {
  int seen;
  while ((seen = word.load()) != value)
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
            0);
}

inline void pass(std::atomic<int>& word, int value) {
  word.store(value);
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace detail

// The median one-way hand-off in microseconds, over turns round trips (half of each).
inline double handoffMicros(int turns) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex is an int");
  std::atomic<int> word{0};
  std::thread other([&] {
    for (int i = 0; i < turns; ++i) {
      detail::waitFor(word, 1);
      detail::pass(word, 2);
    }
  });
  std::vector<double> samples;
  samples.reserve(turns);
  for (int i = 0; i < turns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    detail::pass(word, 1);
    detail::waitFor(word, 2);
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        2);
    word.store(0);
  }
  other.join();
  std::nth_element(samples.begin(), samples.begin() + turns / 2, samples.end());
  return samples[turns / 2];
}

}  // namespace netbench

#endif  // VENDRAL_BENCH_NET_HANDOFF_H
