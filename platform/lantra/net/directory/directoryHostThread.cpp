/*
 * Runs a DirectoryHost on a thread of its own, so that callers do not wait for etcd. Callers queue
 * changes under mutex_; run() takes the queue, makes the calls with the mutex released, sends a
 * keep-alive once per pace and then publishes the counts that the getters read. stop() ends the
 * loop, after which the thread may revoke the lease.
 */
#include "directoryHostThread.h"

#include <chrono>
#include <cmath>
#include <set>

namespace tarvic {
namespace lantra {

namespace {
// Three beats, rounded up to whole seconds: a pace of 1.5 gives 5, and 0.2 gives 1.
int leaseSeconds(double pace) {
  return std::max(1, static_cast<int>(std::ceil(3 * pace)));
}
}  // namespace

DirectoryHostThread::DirectoryHostThread(DirectorySettings settings, DirectoryEntry self,
                                         double paceSeconds, Warn warn)
    : host_(std::move(settings), std::move(self), leaseSeconds(paceSeconds)),
      pace_(paceSeconds > 0 ? paceSeconds : 1),
      warn_(std::move(warn)),
      thread_([this] { run(); }) {}

// Revokes nothing: the names stay until the lease ends, unless an earlier stop() asked for a
// revoke.
DirectoryHostThread::~DirectoryHostThread() {
  stop(0);
}

void DirectoryHostThread::add(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || names.empty())
    return;
  changes_.push_back({true, std::move(names)});
  wake_.notify_one();
}

void DirectoryHostThread::remove(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_)
    return;
  changes_.push_back({false, {std::move(name)}});
  wake_.notify_one();
}

std::size_t DirectoryHostThread::registeredNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_;
}

bool DirectoryHostThread::reachable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reachable_;
}

std::uint64_t DirectoryHostThread::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

void DirectoryHostThread::stop(double revokeSeconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first call's revokeSeconds holds; later calls just wait for the end.
    if (!stopping_) {
      stopping_ = true;
      revokeSeconds_ = revokeSeconds;
    }
    wake_.notify_one();
  }
  // Comes after stopping_ is set, so that run() sees the flag when its call fails and does not
  // report it.
  host_.stop();  // a call in flight ends now, and revoke() is the one call left
  // The warn call-back runs on this thread and may call stop(); a thread cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id())
    return;
  std::call_once(joined_, [this] { thread_.join(); });
}

void DirectoryHostThread::warn(const std::string& line) {
  if (warn_)
    warn_(line);
}

void DirectoryHostThread::run() {
  using Clock = std::chrono::steady_clock;
  auto pace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pace_));
  // The first beat is due at once, so a lease is granted before any name is added.
  auto nextBeat = Clock::now();
  bool failing = false;
  std::set<std::string> names;  // what the host has been told, for the count
  for (;;) {
    std::vector<Change> changes;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_until(lock, nextBeat, [&] { return stopping_ || !changes_.empty(); });
      if (stopping_)
        break;
      changes.swap(changes_);
    }
    std::string error;
    bool ok = true;
    // Changes in their order: an add and a remove of one name end as the last says.
    for (auto& change : changes) {
      if (change.add) {
        names.insert(change.names.begin(), change.names.end());
        // The call stands left of && so that it is made even after an earlier change failed.
        ok = host_.add(change.names, &error) && ok;
      } else {
        names.erase(change.names[0]);
        ok = host_.remove(change.names[0], &error) && ok;
      }
    }
    if (Clock::now() >= nextBeat) {
      ok = host_.keepAlive(&error) && ok;
      nextBeat = Clock::now() + pace;
    }
    ok = ok && host_.inStep();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // While etcd may be out of step the count is 0, not the number of names wanted.
      registered_ = ok ? names.size() : 0;
      if (stopping_)
        break;  // a call that stop() ended is no failure to tell
      if (!error.empty())
        ++errors_;
      reachable_ = error.empty();
    }
    // One warning per outage: failing silences the rest until a round succeeds.
    if (!ok && !failing && !error.empty()) {
      warn(error);
      failing = true;
    } else if (ok && failing) {
      warn("directory reachable again: " + std::to_string(names.size()) + " names registered");
      failing = false;
    }
  }
  double revokeSeconds;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    revokeSeconds = revokeSeconds_;
  }
  std::string error;
  // Made here, after the loop, because one thread at a time may use host_.
  if (revokeSeconds > 0 && !host_.revoke(revokeSeconds, &error))
    warn(error);
}

}  // namespace lantra
}  // namespace tarvic
