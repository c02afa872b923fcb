// The host's metrics endpoint: a prometheus-cpp Exposer with one Collectable that reads the
// server's counts, the network counters and /proc each time it is scraped.
#include "vendralMetrics.h"

#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "lantra/network.h"

namespace tarvic {
namespace vendral {
namespace metrics {

// Turns live counters into Prometheus metrics, scraped over HTTP or returned as text. startMetrics
// checks the address, tries a bind, then registers a HostCollectable with an Exposer; from there
// each scrape calls Collect, which builds the families afresh from the server's stats, the network
// counters and the process's own figures. metricsText takes the same path without an endpoint. Two
// pieces of state are shared, each behind its own mutex: the replaceable stats source, read by
// scrapes, and the one running endpoint, changed by start and stop. Collect does not take the
// endpoint's lock, so a scrape can finish while stopMetrics waits for it.
const char* const metricsAddressSetting = "VENDRAL_METRICS_ADDRESS";

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

std::mutex sourceMutex;
StatsSource statsSource;  // guarded by sourceMutex; empty: getServerStats

// Copies the source under the lock and calls it after the lock is released, so a slow source does
// not hold up setStatsSource and a source may itself call setStatsSource without deadlock. A
// replacement made meanwhile takes effect at the next read; this one finishes on its copy.
std::vector<lantra::ServerChannelStats> readStats() {
  StatsSource source;
  {
    std::lock_guard<std::mutex> guard(sourceMutex);
    source = statsSource;
  }
  return source ? source() : lantra::getServerStats();
}

MetricFamily family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

ClientMetric withLabels(std::vector<ClientMetric::Label> labels) {
  ClientMetric m;
  m.label = std::move(labels);
  return m;
}

// Fills only the counter field, so f must be a Counter family: a ClientMetric has a field for each
// kind, and the family's type decides which one is printed. addGauge follows the same rule for
// Gauge families.
void addCounter(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m = withLabels(std::move(labels));
  m.counter.value = value;
  f.metric.push_back(std::move(m));
}

void addGauge(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m = withLabels(std::move(labels));
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

// The server keeps a count per bucket; the exposition wants cumulative counts ending with
// +Inf. The +Inf bucket is the count past the last bound, whether or not the bounds name it.
void addHistogram(MetricFamily& f, std::vector<ClientMetric::Label> labels,
                  const lantra::ServerChannelStats& s) {
  ClientMetric m = withLabels(std::move(labels));
  const double inf = std::numeric_limits<double>::infinity();
  // Running total over the buckets. With bounds 0.1 and 1 and counts 3, 2, 1 the buckets come out
  // as 3 at 0.1, 5 at 1 and 6 at +Inf.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < s.latencyCounts.size(); ++i) {
    cumulative += s.latencyCounts[i];
    double bound = i < s.latencyBounds.size() ? s.latencyBounds[i] : inf;
    // The count was added to the total before this skip, so nothing is lost. With bounds 0.1 and
    // +Inf and counts 3, 2, 1 the middle bucket is dropped and the last one shows 6.
    if (bound == inf && i + 1 < s.latencyCounts.size())
      continue;  // an +Inf bound before the end is folded into the last bucket
    ClientMetric::Bucket bucket;
    bucket.upper_bound = i + 1 == s.latencyCounts.size() ? inf : bound;
    bucket.cumulative_count = cumulative;
    m.histogram.bucket.push_back(bucket);
  }
  if (m.histogram.bucket.empty() || m.histogram.bucket.back().upper_bound != inf) {
    ClientMetric::Bucket bucket;
    bucket.upper_bound = inf;
    bucket.cumulative_count = cumulative;
    m.histogram.bucket.push_back(bucket);
  }
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = s.latencySum;
  f.metric.push_back(std::move(m));
}

struct ProcessFigures {
  bool known = false;
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double startTimeSeconds = 0;
};

// From /proc/self/stat: utime and stime (fields 14, 15), starttime (22), vsize (23) and
// rss (24, in pages). The command name (field 2) may hold blanks, so fields are counted from
// its closing parenthesis.
ProcessFigures readProcess() {
  ProcessFigures figures;
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Searches from the end because the command name may itself contain a closing parenthesis; an
  // unreadable file gives an empty text and ends here too.
  std::string::size_type close = text.rfind(')');
  if (close == std::string::npos)
    return figures;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> fields;  // fields[0] is field 3, the state
  std::string field;
  while (in >> field)
    fields.push_back(field);
  // The highest index used below is 21, the resident pages, so 22 entries are the least that will
  // do. An index here is the field number less 3: field 14 is fields[11].
  if (fields.size() < 22)
    return figures;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  figures.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  figures.virtualBytes = std::stod(fields[20]);
  figures.residentBytes = std::stod(fields[21]) * page;
  // The start is counted in ticks since boot.
  std::ifstream statAll("/proc/stat");
  std::string line;
  while (std::getline(statAll, line)) {
    // btime is the boot time in seconds since the epoch. With btime 1700000000 and a start 5000
    // ticks after boot at 100 a second, the process started at 1700000050.
    if (line.compare(0, 6, "btime ") == 0) {
      figures.startTimeSeconds = std::stod(line.substr(6)) + std::stod(fields[19]) / ticks;
      break;
    }
  }
  figures.known = true;
  return figures;
}

// The entries of /proc/self/fd, less the one this count itself opens; -1 when unreadable.
double openFiles() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir)
    return -1;
  double count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.')
      ++count;
  }
  closedir(dir);
  // opendir holds a descriptor of its own while the directory is read, and it is among the
  // entries: 8 entries mean 7 files open otherwise.
  return count - 1;
}

// sysconf gives -1 when there is no fixed limit or it cannot tell; the result is then -1 and
// collectProcess leaves the family out.
double maxOpenFiles() {
  long max = sysconf(_SC_OPEN_MAX);
  return max > 0 ? static_cast<double>(max) : -1;
}

class HostCollectable : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> families;
    collectServer(families);
    collectNetwork(families);
    collectProcess(families);
    return families;
  }

 private:
  // Builds four families side by side, adding to each one metric, or three for errors, per entry
  // of readStats. The exposition groups a metric's samples under one name, so the families are
  // pushed only after the loop.
  static void collectServer(std::vector<MetricFamily>& families) {
    MetricFamily calls =
        family("vendral_calls_total",
               "Requests handed to a service, per provider and channel name.", MetricType::Counter);
    MetricFamily errors = family(
        "vendral_errors_total",
        "Failed requests per provider and channel name, by kind: status (the service answered "
        "an error status), exception (the service threw), transport (the answer could not "
        "reach the client).",
        MetricType::Counter);
    MetricFamily open =
        family("vendral_open_channels",
               "Server-side channels open now, per provider and channel name.", MetricType::Gauge);
    MetricFamily latency =
        family("vendral_request_duration_seconds",
               "Time from a request's arrival to its answer on the network road, per provider and "
               "channel name.",
               MetricType::Histogram);
    for (const lantra::ServerChannelStats& s : readStats()) {
      std::vector<ClientMetric::Label> labels = {{"provider", s.providerName},
                                                 {"name", s.channelName}};
      addCounter(calls, labels, static_cast<double>(s.calls));
      // All three kinds are written even when zero, so a series exists before its first failure
      // and a rate over it has a starting point.
      const std::pair<const char*, std::uint64_t> kinds[] = {{"status", s.errorStatus},
                                                             {"exception", s.exceptions},
                                                             {"transport", s.transportFailures}};
      for (const auto& kind : kinds) {
        std::vector<ClientMetric::Label> kindLabels = labels;
        kindLabels.push_back({"kind", kind.first});
        addCounter(errors, kindLabels, static_cast<double>(kind.second));
      }
      addGauge(open, labels, static_cast<double>(s.openChannels));
      if (!s.latencyCounts.empty())
        addHistogram(latency, labels, s);
    }
    families.push_back(std::move(calls));
    families.push_back(std::move(errors));
    families.push_back(std::move(open));
    // Only the histogram family is dropped when empty; the other three are pushed even when no
    // channel is listed.
    if (!latency.metric.empty())
      families.push_back(std::move(latency));
  }

  static void collectNetwork(std::vector<MetricFamily>& families) {
    lantra::NetworkCounters n = lantra::getNetworkCounters();
    const struct {
      const char* name;
      const char* help;
      MetricType type;
      std::uint64_t value;
    } rows[] = {
        {"vendral_connections_open", "Client connections open now.", MetricType::Gauge,
         n.connectionsOpen},
        {"vendral_connections_accepted_total", "Client connections accepted.", MetricType::Counter,
         n.connectionsAccepted},
        {"vendral_network_received_bytes_total", "Bytes received from the network.",
         MetricType::Counter, n.bytesIn},
        {"vendral_network_sent_bytes_total", "Bytes sent to the network.", MetricType::Counter,
         n.bytesOut},
        {"vendral_frames_refused_total", "Frames refused by the limits.", MetricType::Counter,
         n.framesRefused},
        {"vendral_searches_limited_total",
         "Search datagrams not answered: their source passed LANTRA_SEARCH_ANSWERS_PER_SECOND.",
         MetricType::Counter, n.searchesLimited},
        {"vendral_names_served_elsewhere_total",
         "Names served here that another host answers a search for too.", MetricType::Counter,
         n.namesServedElsewhere},
        {"vendral_peers_refused_total", "Peers refused by the limits.", MetricType::Counter,
         n.peersRefused},
    };
    // Shared by the table and the directory rows: a Counter type fills the counter field, anything
    // else the gauge field, so a new row needs one of these two types.
    const auto add = [&families](const char* name, const char* help, MetricType type,
                                 std::uint64_t value) {
      MetricFamily f = family(name, help, type);
      if (type == MetricType::Counter)
        addCounter(f, {}, static_cast<double>(value));
      else
        addGauge(f, {}, static_cast<double>(value));
      families.push_back(std::move(f));
    };
    for (const auto& row : rows)
      add(row.name, row.help, row.type, row.value);
    // Only with a directory set: without one, "not reachable" would alarm for nothing.
    if (n.directoryEnabled) {
      add("vendral_directory_reachable",
          "1 when the name directory answered the last call, else 0.", MetricType::Gauge,
          n.directoryReachable ? 1 : 0);
      add("vendral_directory_names_registered",
          "Names this host has registered in the name directory now.", MetricType::Gauge,
          n.directoryNamesRegistered);
      add("vendral_directory_errors_total", "Calls to the name directory that failed.",
          MetricType::Counter, n.directoryErrors);
    }
  }

  static void collectProcess(std::vector<MetricFamily>& families) {
    ProcessFigures p = readProcess();
    if (p.known) {
      MetricFamily cpu =
          family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                 MetricType::Counter);
      addCounter(cpu, {}, p.cpuSeconds);
      families.push_back(std::move(cpu));
      const struct {
        const char* name;
        const char* help;
        double value;
      } gauges[] = {
          {"process_resident_memory_bytes", "Resident memory size in bytes.", p.residentBytes},
          {"process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtualBytes},
          {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
           p.startTimeSeconds},
      };
      for (const auto& g : gauges) {
        MetricFamily f = family(g.name, g.help, MetricType::Gauge);
        addGauge(f, {}, g.value);
        families.push_back(std::move(f));
      }
    }
    double open = openFiles();
    if (open >= 0) {
      MetricFamily f =
          family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge);
      addGauge(f, {}, open);
      families.push_back(std::move(f));
    }
    double max = maxOpenFiles();
    if (max >= 0) {
      MetricFamily f =
          family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge);
      addGauge(f, {}, max);
      families.push_back(std::move(f));
    }
  }
};

// The running endpoint; guarded by endpointMutex.
std::mutex endpointMutex;
// Members are destroyed in reverse order, so the exposer and its server go first while the
// collectable is still alive. The exposer keeps only a weak pointer to what is registered, so this
// shared pointer is what keeps scrapes supplied.
struct Endpoint {
  std::shared_ptr<HostCollectable> collectable;
  std::unique_ptr<prometheus::Exposer> exposer;
};
std::unique_ptr<Endpoint>& endpoint() {
  // Never destroyed: a scrape thread may still run while static objects go at exit.
  static std::unique_ptr<Endpoint>* running = new std::unique_ptr<Endpoint>();
  return *running;
}

// "HOST:PORT" or "[V6]:PORT" with a port of 0..65535.
bool validAddress(const std::string& address) {
  std::string::size_type colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    return false;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // The limit of five digits is tested first and keeps stoi from failing: the largest number it
  // can see is 99999.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return false;
  if (host.front() == '[')
    return host.size() > 2 && host.back() == ']';
  // A host with colons must be in brackets, so ::1:9100 is refused: it would be unclear where the
  // address ends.
  return host.find(':') == std::string::npos;
}

// Why address cannot be listened on, found by binding it once ourselves: the HTTP library
// says only that its server did not start. Empty when a bind works.
std::string bindProblem(const std::string& address) {
  const std::string::size_type colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() > 1 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0)
    return gai_strerror(resolved);
  std::string problem = "no address";
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      problem = std::strerror(errno);
      continue;
    }
    const int on = 1;
    // Without this, a port whose old connections are still winding down after a restart could be
    // reported as taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 && listen(fd, 1) == 0;
    // The reason is taken before close, which may change errno.
    if (!bound)
      problem = std::strerror(errno);
    close(fd);
    if (bound) {
      problem.clear();
      break;
    }
  }
  freeaddrinfo(found);
  return problem;
}

}  // namespace

// A malformed address throws before anything is touched, so a running endpoint goes on; once past
// that check the old one is stopped, and a failed start leaves none. endpointMutex is held to the
// end, so concurrent starts and stops take turns.
int startMetrics(const std::string& address) {
  if (!validAddress(address)) {
    throw std::runtime_error("metrics: " + std::string(metricsAddressSetting) + "='" + address +
                             "' is not HOST:PORT");
  }
  std::lock_guard<std::mutex> guard(endpointMutex);
  // The old endpoint may hold the very port now asked for; the trial bind would fail if it were
  // still listening.
  endpoint().reset();
  std::unique_ptr<Endpoint> next(new Endpoint());
  next->collectable = std::make_shared<HostCollectable>();
  std::string problem = bindProblem(address);
  if (problem.empty()) {
    try {
      next->exposer.reset(new prometheus::Exposer(address, 1));
    } catch (const std::exception&) {
      problem = "the HTTP server did not start";
    }
  }
  if (!problem.empty()) {
    throw std::runtime_error("metrics: cannot listen on " + address + ": " + problem + " (" +
                             metricsAddressSetting + ")");
  }
  next->exposer->RegisterCollectable(next->collectable);
  // With port 0 in the address the system picks the port, so the real one has to be asked of the
  // server.
  std::vector<int> ports = next->exposer->GetListeningPorts();
  int port = ports.empty() ? 0 : ports.front();
  // Stored only now that it is complete: on an earlier throw, next is destroyed and the slot stays
  // empty.
  endpoint() = std::move(next);
  return port;
}

// Both pointers must be valid, since they are cleared first. An unset or empty setting counts as
// success, so a caller tells serving from not serving by whether *url is empty.
bool startMetricsFromEnvironment(std::string* url, std::string* error) {
  url->clear();
  error->clear();
  const char* setting = std::getenv(metricsAddressSetting);
  if (!setting || !*setting)
    return true;
  try {
    std::string address = setting;
    int port = startMetrics(address);
    // Keeps the host as written, brackets included, and puts in the port listened on: localhost:0
    // served on 40123 reads localhost:40123 in the URL.
    url->assign("http://" + address.substr(0, address.rfind(':')) + ":" + std::to_string(port) +
                "/metrics");
    return true;
  } catch (const std::exception& e) {
    error->assign(e.what());
    return false;
  }
}

void stopMetrics() {
  std::lock_guard<std::mutex> guard(endpointMutex);
  endpoint().reset();
}

std::string metricsText() {
  HostCollectable collectable;
  return prometheus::TextSerializer().Serialize(collectable.Collect());
}

void setStatsSource(StatsSource source) {
  std::lock_guard<std::mutex> guard(sourceMutex);
  statsSource = std::move(source);
}

}  // namespace metrics
}  // namespace vendral
}  // namespace tarvic
