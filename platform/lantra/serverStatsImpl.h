// The server side's counters of what it served, per provider and channel name (read through
// getServerStats, lantra/serverStats.h). The counters of a name are made once and never
// freed, so that the road keeps a plain pointer to them and counts with atomics only; the
// count of calls is spread over several cache lines so that threads calling one name do not
// contend for one.
// Threads: every operation from any thread.
#ifndef LANTRA_SERVERSTATSIMPL_H
#define LANTRA_SERVERSTATSIMPL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarvic {
namespace lantra {

class ChannelCounters {
 public:
  ChannelCounters(const std::string& providerName, const std::string& channelName)
      : providerName(providerName), channelName(channelName) {}

  void countCall();
  // A failure: an answer with a status that is not OK, an exception, or an answer lost.
  void countErrorStatus(const std::string& text);
  void countException(const std::string& text);
  void countTransportFailure(const std::string& text);
  // Latency of a request that came as a Message, from its arrival to its answer.
  void countLatency(double seconds);

  static const int kShards = 8;
  static const int kBuckets = 8;  // the last is +Inf
  static const double kBounds[kBuckets - 1];

  const std::string providerName;
  const std::string channelName;
  std::atomic<std::int64_t> openChannels{0};
  std::atomic<std::uint64_t> errorStatus{0};
  std::atomic<std::uint64_t> exceptions{0};
  std::atomic<std::uint64_t> transportFailures{0};
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> calls{0};
  };
  Shard shards[kShards];
  std::atomic<std::uint64_t> latencyCounts[kBuckets] = {};
  std::atomic<std::uint64_t> latencyNanos{0};

  std::string lastErrorText();

 private:
  void keepError(const std::string& text);
  std::mutex errorMutex_;
  // Guarded by errorMutex_.
  std::string lastError_;
};

// The counters of (providerName, channelName), made on first use; never null, never freed.
ChannelCounters* channelCounters(const std::string& providerName, const std::string& channelName);

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_SERVERSTATSIMPL_H
