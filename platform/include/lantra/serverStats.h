// Counts of what the process's server contexts have served, per provider and channel name,
// for operator views and metrics. The road keeps them without a shared lock (atomic counters
// per name); a reading sums them.
// Ownership: process-wide, never freed. Threads: getServerStats from any thread.
#ifndef LANTRA_SERVERSTATS_H
#define LANTRA_SERVERSTATS_H

#include <cstdint>
#include <string>
#include <vector>

namespace tarvic {
namespace lantra {

struct ServerChannelStats {
  std::string providerName;
  std::string channelName;
  std::uint64_t openChannels = 0;       // server-side channels open now
  std::uint64_t calls = 0;              // requests handed to the request object
  std::uint64_t errorStatus = 0;        // answered with a status that is not OK
  std::uint64_t exceptions = 0;         // the request object threw
  std::uint64_t transportFailures = 0;  // the answer could not reach the client
  std::string lastError;                // text of the last failure, "" for none
  // Latency of answered requests on the network road, seconds: counts per upper bound
  // (cumulative is the reader's business); the last bucket is +Inf.
  std::vector<double> latencyBounds;
  std::vector<std::uint64_t> latencyCounts;
  double latencySum = 0;
};

// Every (provider, channel name) served since the process started, in name order.
std::vector<ServerChannelStats> getServerStats();

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_SERVERSTATS_H
