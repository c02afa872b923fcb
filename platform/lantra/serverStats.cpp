// The server side's counters and getServerStats.
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "lantra/serverStats.h"
#include "serverStatsImpl.h"

namespace tarvic {
namespace lantra {

// The bounds are inclusive upper limits in seconds and must stay in ascending order, because
// countLatency stops at the first one that is not exceeded.
const double ChannelCounters::kBounds[ChannelCounters::kBuckets - 1] = {1e-5, 1e-4, 1e-3, 1e-2,
                                                                        0.1,  1.0,  10.0};

namespace {

struct CounterRegistry {
  std::mutex mutex;
  // Guarded by mutex; the counters themselves are never freed.
  std::map<std::pair<std::string, std::string>, ChannelCounters*> counters;
};

CounterRegistry& counterRegistry() {
  // Never freed: the road may count while static objects are destroyed at exit.
  static CounterRegistry* registry = new CounterRegistry;
  return *registry;
}

unsigned shardOfThisThread() {
  static std::atomic<unsigned> next{0};
  // Threads get shards in the order of their first count, so the first and the ninth share shard
  // 0. A thread uses the same shard index in every ChannelCounters.
  thread_local unsigned shard = next++ % ChannelCounters::kShards;
  return shard;
}

}  // namespace

void ChannelCounters::countCall() {
  // Relaxed order is enough, since the count is only summed later and publishes no other data.
  shards[shardOfThisThread()].calls.fetch_add(1, std::memory_order_relaxed);
}

void ChannelCounters::keepError(const std::string& text) {
  std::lock_guard<std::mutex> guard(errorMutex_);
  lastError_ = text;
}

void ChannelCounters::countErrorStatus(const std::string& text) {
  // The count rises before the text is stored, so a concurrent snapshot may pair the new count
  // with the previous text.
  errorStatus.fetch_add(1, std::memory_order_relaxed);
  keepError(text);
}

void ChannelCounters::countException(const std::string& text) {
  exceptions.fetch_add(1, std::memory_order_relaxed);
  keepError(text);
}

void ChannelCounters::countTransportFailure(const std::string& text) {
  transportFailures.fetch_add(1, std::memory_order_relaxed);
  keepError(text);
}

void ChannelCounters::countLatency(double seconds) {
  int bucket = 0;
  // A time equal to a bound stays in that bound's bucket: 0.005 s passes the first three bounds
  // and lands in bucket 3, 1.0 s in bucket 5, and 20 s in the unbounded bucket 7.
  while (bucket < kBuckets - 1 && seconds > kBounds[bucket])
    ++bucket;
  latencyCounts[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole nanoseconds so that an integer atomic can hold it; 0.0025 s adds
  // 2500000.
  latencyNanos.fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

std::string ChannelCounters::lastErrorText() {
  std::lock_guard<std::mutex> guard(errorMutex_);
  return lastError_;
}

ChannelCounters* channelCounters(const std::string& providerName, const std::string& channelName) {
  CounterRegistry& registry = counterRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  // operator[] puts a null pointer in for a new name, and the reference lets it be filled without
  // a second look-up. The lock covers both steps, so threads racing on a new name get the same
  // object.
  ChannelCounters*& slot = registry.counters[std::make_pair(providerName, channelName)];
  if (!slot)
    slot = new ChannelCounters(providerName, channelName);
  return slot;
}

std::vector<ServerChannelStats> getServerStats() {
  std::vector<ChannelCounters*> all;
  {
    // Only the pointers are collected under the registry's mutex. They stay valid afterwards
    // because counters are never freed, so building the result does not hold up channelCounters.
    CounterRegistry& registry = counterRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    for (const auto& entry : registry.counters)
      all.push_back(entry.second);
  }
  std::vector<ServerChannelStats> result;
  for (ChannelCounters* counters : all) {
    ServerChannelStats stats;
    stats.providerName = counters->providerName;
    stats.channelName = counters->channelName;
    // The counter is signed; a value below zero is reported as 0 rather than wrapping to a huge
    // unsigned number.
    const std::int64_t open = counters->openChannels.load();
    stats.openChannels = open > 0 ? static_cast<std::uint64_t>(open) : 0;
    for (const auto& shard : counters->shards)
      stats.calls += shard.calls.load(std::memory_order_relaxed);
    stats.errorStatus = counters->errorStatus.load();
    stats.exceptions = counters->exceptions.load();
    stats.transportFailures = counters->transportFailures.load();
    stats.lastError = counters->lastErrorText();
    stats.latencyBounds.assign(ChannelCounters::kBounds,
                               ChannelCounters::kBounds + ChannelCounters::kBuckets - 1);
    // Each count covers its own bucket alone, not the ones below it, and there is one more count
    // than there are bounds.
    for (const auto& count : counters->latencyCounts)
      stats.latencyCounts.push_back(count.load());
    stats.latencySum = static_cast<double>(counters->latencyNanos.load()) / 1e9;
    result.push_back(std::move(stats));
  }
  return result;
}

}  // namespace lantra
}  // namespace tarvic
