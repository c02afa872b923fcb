// The server and client processes of netBench (see child.h).
#include "child.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace netbench {

namespace {

typedef std::chrono::steady_clock Clock;

void reply(const std::string& line) {
  const std::string text = line + "\n";
  if (write(kReplyFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    _exit(2);
}

// A case in the client process: its threads, and what they tell the main thread. The
// threads call in rounds that the main thread starts, and keep their latencies over all.
class Run {
 public:
  Run(const Peer& peer, const std::string& address, std::size_t bytes, int clients)
      : latencies_(clients) {
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, &peer, address, bytes, i] { client(peer, address, bytes, i); });
  }

  // Whether every client connected and had its answers right.
  bool waitReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_ + failed_ == static_cast<int>(threads_.size()); });
    return failed_ == 0;
  }

  // A round: the clients call for seconds; returns once the last has stopped.
  void go(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point start = Clock::now();
    end_ =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    done_ = 0;
    ++round_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_ == static_cast<int>(threads_.size()); });
    wall_ += std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Lets the clients close (on their own threads), waits for them, and sums up the rounds.
  std::string finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishing_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
      thread.join();
    std::vector<double> all;
    for (const auto& list : latencies_)
      all.insert(all.end(), list.begin(), list.end());
    char line[128];
    if (failed_ > 0 || all.empty()) {
      std::snprintf(line, sizeof line, "result 0 0 0");
    } else {
      std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
      std::snprintf(line, sizeof line, "result %zu %.9f %.9f", all.size(), wall_,
                    all[all.size() / 2]);
    }
    return line;
  }

 private:
  void client(const Peer& peer, const std::string& address, std::size_t bytes, int index) {
    RoundTrip roundTrip = peer.connect(address, bytes);
    bool ok = static_cast<bool>(roundTrip);
    for (int i = 0; ok && i < 50; ++i)
      ok = roundTrip() == bytes;
    std::vector<double>& latencies = latencies_[index];
    latencies.reserve(1 << 16);
    std::unique_lock<std::mutex> lock(mutex_);
    ++(ok ? ready_ : failed_);
    changed_.notify_all();
    for (int seen = 0;;) {
      changed_.wait(lock, [this, seen] { return finishing_ || round_ != seen; });
      if (finishing_)
        break;
      seen = round_;
      const Clock::time_point end = end_;
      lock.unlock();
      for (Clock::time_point now = Clock::now(); ok && now < end;) {
        const Clock::time_point before = now;
        ok = roundTrip() == bytes;
        now = Clock::now();
        latencies.push_back(std::chrono::duration<double>(now - before).count());
      }
      lock.lock();
      if (!ok)
        ++failed_;
      ++done_;
      changed_.notify_all();
    }
    lock.unlock();
    // The client closes here, on its own thread, outside the lock.
    roundTrip = RoundTrip();
  }

  std::vector<std::vector<double>> latencies_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finishing_ = false;
  int round_ = 0;
  int ready_ = 0;
  int failed_ = 0;
  int done_ = 0;
  Clock::time_point end_;
  double wall_ = 0;
};

}  // namespace

void runServer(const Peer& peer) {
  const std::string address = peer.serve();
  reply(address.empty() ? "failed" : "address " + address);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  // No static destructors: the libraries' threads are still running.
  _exit(0);
}

void runClient(const Peer& peer, const std::string& address) {
  char line[256];
  std::unique_ptr<Run> run;
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::size_t bytes = 0;
    int clients = 0;
    double seconds = 0;
    if (std::sscanf(line, "prepare %zu %d", &bytes, &clients) == 2 && clients > 0 && !run) {
      run.reset(new Run(peer, address, bytes, clients));
      if (run->waitReady()) {
        reply("ready");
        continue;
      }
      run->finish();
      run.reset();
      reply("failed");
    } else if (std::sscanf(line, "go %lf", &seconds) == 1 && run) {
      run->go(seconds);
      reply("stopped");
    } else if (std::strncmp(line, "finish", 6) == 0 && run) {
      reply(run->finish());
      run.reset();
    } else {
      reply("failed");
    }
  }
  _exit(0);
}

}  // namespace netbench
