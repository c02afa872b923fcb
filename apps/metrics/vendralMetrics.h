// The host's metrics: the Prometheus text exposition at /metrics over HTTP. Per published name
// it shows the server's counts (calls, errors by kind, open channels, latency on the network
// road), per host the network counters, and the process's CPU time, resident memory and open
// files. Every figure is read when scraped, from the same counters the operator view shows
// (lantra/serverStats.h, lantra/network.h) and from /proc; nothing is counted twice.
// Ownership: one endpoint per process, kept by this library from start until stop or exit.
// Threads: start, stop and text from any thread; scrapes are answered on the HTTP server's own
// threads.
#ifndef VENDRAL_VENDRALMETRICS_H
#define VENDRAL_VENDRALMETRICS_H

#include <functional>
#include <string>
#include <vector>

#include "lantra/serverStats.h"

#define VENDRAL_METRICS_API __attribute__((visibility("default")))

namespace tarvic {
namespace vendral {
namespace metrics {

// The setting that names the address to serve metrics at, as HOST:PORT ([::1]:PORT for IPv6;
// port 0 picks a free one). Unset or empty: no metrics port.
VENDRAL_METRICS_API extern const char* const metricsAddressSetting;

// Serves /metrics at address and returns the port listened on. Throws std::runtime_error with
// a one-line reason when the address is malformed or cannot be listened on. A running
// endpoint is stopped first.
VENDRAL_METRICS_API int startMetrics(const std::string& address);

// Starts serving when VENDRAL_METRICS_ADDRESS is set. Returns false with a one-line reason in
// *error when it is set and serving fails; true otherwise, with *url the scrape URL (empty
// when the setting is unset).
VENDRAL_METRICS_API bool startMetricsFromEnvironment(std::string* url, std::string* error);

// Stops the endpoint, if one runs; a scrape in progress finishes first.
VENDRAL_METRICS_API void stopMetrics();

// The exposition a scrape would get now, from the live counters.
VENDRAL_METRICS_API std::string metricsText();

// Where the per-name counts come from: getServerStats unless replaced (tests give a known
// mix). An empty function restores getServerStats.
typedef std::function<std::vector<lantra::ServerChannelStats>()> StatsSource;
VENDRAL_METRICS_API void setStatsSource(StatsSource source);

}  // namespace metrics
}  // namespace vendral
}  // namespace tarvic

#endif  // VENDRAL_VENDRALMETRICS_H
