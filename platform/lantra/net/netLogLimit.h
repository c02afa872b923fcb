// LogLimit keeps what one peer's bad input can write to the log small: the first few lines
// about a peer go out in full, the rest are only counted, and one line a second at most says
// how many were not shown. Peers are told apart by a key (their address without the port,
// so that a peer that reconnects is still the same peer); past a bound on keys, all new
// peers share one key, so that a flood from many addresses is bounded too.
// Ownership: the network keeps one for the life of the process.
// Threads: any; the mutex is a leaf (the lines are written by the caller, outside it).
#ifndef LANTRA_NETLOGLIMIT_H
#define LANTRA_NETLOGLIMIT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarvic {
namespace lantra {

class LogLimit {
 public:
  typedef std::chrono::steady_clock Clock;

  // burst: lines in full for a peer before it is counted only; a peer quiet for forgetAfter
  // seconds starts again with a full burst.
  explicit LogLimit(std::size_t burst = 5, std::size_t maxKeys = 256, double forgetAfter = 10);

  // True when the line about key may be written; false when it was counted instead.
  bool allow(const std::string& key, Clock::time_point now = Clock::now());

  // The lines due now, one for each peer with lines not shown whose last such line is at
  // least a second old: "KEY: N more refusals not shown". Forgets quiet peers.
  std::vector<std::string> due(Clock::time_point now = Clock::now());

  // Lines counted and not shown, in all.
  std::uint64_t suppressed() const;

 private:
  struct Peer {
    std::size_t shown = 0;
    std::uint64_t hidden = 0;  // since the last line that told of hidden ones
    Clock::time_point last;    // of the last line, shown or not
    Clock::time_point told;    // of the last line that told of hidden ones
  };

  const std::size_t burst_;
  const std::size_t maxKeys_;
  const double forgetAfter_;
  mutable std::mutex mutex_;
  std::map<std::string, Peer> peers_;  // guarded by mutex_
  std::uint64_t suppressed_ = 0;       // guarded by mutex_
};

// The key of a peer written "host:port" or "[v6]:port": the host alone.
std::string peerHost(const std::string& peer);

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETLOGLIMIT_H
