// A DirectoryHost on a thread of its own, so that registering names never waits on etcd:
// add() and remove() queue the change and return at once, the thread writes it and keeps the
// lease alive at the given pace, and stop() revokes the lease within a bound at exit.
// Owned by whoever serves the names (the network, later).
// Threads: add(), remove(), registeredNames() and stop() from any thread; the warning
// call-back runs on the directory's thread, with no lock of this object held.
#ifndef LANTRA_DIRECTORY_HOST_THREAD_H
#define LANTRA_DIRECTORY_HOST_THREAD_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory.h"

namespace tarvic {
namespace lantra {

class DirectoryHostThread {
 public:
  // One line: when the directory starts failing (why), and when it is back.
  using Warn = std::function<void(const std::string& line)>;

  // paceSeconds: one keep-alive per pace, on a lease of 3 paces (whole seconds).
  DirectoryHostThread(DirectorySettings settings, DirectoryEntry self, double paceSeconds,
                      Warn warn);
  // stop(0) when stop() was not called: the lease is left to end by itself.
  ~DirectoryHostThread();
  DirectoryHostThread(const DirectoryHostThread&) = delete;
  DirectoryHostThread& operator=(const DirectoryHostThread&) = delete;

  void add(std::vector<std::string> names);
  void remove(std::string name);
  // Ends the call in flight, revokes the lease (taking at most revokeSeconds; 0: no revoke)
  // and joins the thread. Later calls of add() and remove() are ignored.
  void stop(double revokeSeconds);
  // The names written since the directory last failed (0 while it fails).
  std::size_t registeredNames() const;
  // Whether the last round of calls was answered (false before the first), and how many
  // rounds failed.
  bool reachable() const;
  std::uint64_t errors() const;

 private:
  struct Change {
    bool add;
    std::vector<std::string> names;
  };
  void run();
  void warn(const std::string& line);

  DirectoryHost host_;
  double pace_;
  Warn warn_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Change> changes_;  // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  double revokeSeconds_ = 0;     // guarded by mutex_
  std::size_t registered_ = 0;   // guarded by mutex_
  bool reachable_ = false;       // guarded by mutex_
  std::uint64_t errors_ = 0;     // guarded by mutex_
  std::once_flag joined_;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_DIRECTORY_HOST_THREAD_H
