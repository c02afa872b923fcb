// What the metrics endpoint costs the road: the round trip to the example "echo" service
// through EZChannelRPC with the endpoint off and on, in one run. On, the endpoint is started
// through startMetrics on 127.0.0.1 port 0 and a second thread scrapes it while the calls
// run. Rounds of off and on alternate; each figure is the median over its rounds of the mean
// round trip, and the ratio on / off is printed (goal: within 3 %), beside the median of the
// ratios within each pair of neighbouring rounds, which the drift of a shared machine's load
// disturbs less.
// Two roads: in-process (client and service in one process) and loopback TCP (the service
// and its endpoint in a second process). Each road runs in a process of its own, forked
// before any thread exists, because the network settings are read once per process.
//   metricsBench [--rounds N] [--calls N] [--net-calls N] [--scrape-ms MS] [--no-net]
//       [--each]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchSockets.h"
#include "ezchannelRPC.h"
#include "lantra/network.h"
#include "morvel/pvData.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"
#include "sumService.h"
#include "vendralMetrics.h"

using namespace tarvic;

namespace {

typedef std::chrono::steady_clock Clock;

struct Options {
  int rounds = 15;      // rounds of each kind
  int calls = 100000;   // in-process round trips per round
  int netCalls = 1000;  // loopback round trips per round
  int scrapeMs = 50;    // pause between two scrapes
  bool network = true;
  bool each = false;  // print every round
};

bool parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    auto number = [&](int* into) {
      if (i + 1 >= argc)
        return false;
      *into = std::atoi(argv[++i]);
      return *into > 0;
    };
    bool ok = true;
    if (word == "--rounds")
      ok = number(&options->rounds);
    else if (word == "--calls")
      ok = number(&options->calls);
    else if (word == "--net-calls")
      ok = number(&options->netCalls);
    else if (word == "--scrape-ms")
      ok = number(&options->scrapeMs);
    else if (word == "--each")
      options->each = true;
    else if (word == "--no-net")
      options->network = false;
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr,
                   "usage: metricsBench [--rounds N] [--calls N] [--net-calls N] "
                   "[--scrape-ms MS] [--no-net] [--each]\n");
      return false;
    }
  }
  return true;
}

using bench::freePort;
using bench::readAll;
using bench::writeAll;

// One GET of /metrics on 127.0.0.1:port; true for an answer with status 200 and a body.
bool scrape(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (writeAll(fd, request.data(), request.size())) {
      char buffer[4096];
      ssize_t count;
      while ((count = read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<std::size_t>(count));
    }
  }
  close(fd);
  return answer.compare(0, 12, "HTTP/1.1 200") == 0 && answer.find("\r\n\r\n") != std::string::npos;
}

// Scrapes the endpoint every scrapeMs from its own thread until destroyed.
class Scraper {
 public:
  Scraper(int port, int scrapeMs)
      : thread_([this, port, scrapeMs] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!stop_) {
            lock.unlock();
            if (scrape(port))
              ++scrapes_;
            else
              ++failures_;
            lock.lock();
            wake_.wait_for(lock, std::chrono::milliseconds(scrapeMs), [this] { return stop_; });
          }
        }) {}
  ~Scraper() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  int scrapes() const { return scrapes_; }
  int failures() const { return failures_; }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> scrapes_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;  // last: started once the rest is built
};

morvel::PVStructurePtr makeArgument() {
  morvel::PVStructurePtr pv =
      morvel::StructureBuilder().add("a", morvel::pvDouble).add("b", morvel::pvDouble).create();
  pv->getSubField<morvel::PVDouble>("a")->put(1);
  return pv;
}

// Mean seconds per round trip over calls calls; negative when one failed.
double timeRoundTrips(lantra::EZChannelRPC& client, const morvel::PVStructurePtr& argument,
                      int calls) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!client.request(argument, false))
      return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The medians and their ratio, and the median ratio of neighbouring rounds: off[k] and on[k]
// are the two rounds of pair k.
void printResult(const char* road, const std::vector<double>& off, const std::vector<double>& on,
                 int scrapes, int failures) {
  const double offUs = median(off) * 1e6, onUs = median(on) * 1e6;
  std::vector<double> pairs;
  for (std::size_t k = 0; k < off.size() && k < on.size(); ++k)
    pairs.push_back(on[k] / off[k]);
  std::printf("%-12s %10.2fus %10.2fus %8.3f %8.3f %8d %8d\n", road, offUs, onUs, onUs / offUs,
              median(pairs), scrapes, failures);
  std::fflush(stdout);
}

// The endpoint's side of one road, turned on and off between rounds.
struct Endpoint {
  virtual ~Endpoint() = default;
  virtual int start() = 0;  // the port scrapes go to
  virtual void stop() = 0;
};

// Alternates rounds off and on (beginning with off, then on first in the next pair, so that
// neither kind always follows the other) and prints the medians with the number of scrapes
// made while the rounds were timed.
bool runRounds(const char* road, const Options& options, int calls, lantra::EZChannelRPC& client,
               Endpoint& endpoint) {
  morvel::PVStructurePtr argument = makeArgument();
  if (timeRoundTrips(client, argument, calls / 10 + 1) < 0) {  // warm up
    std::fprintf(stderr, "metricsBench: %s: %s\n", road, client.getMessage().c_str());
    return false;
  }
  std::vector<double> off, on;
  int scrapes = 0, failures = 0;
  for (int round = 0; round < 2 * options.rounds; ++round) {
    const bool metricsOn = (round % 4 == 1) || (round % 4 == 2);
    double seconds;
    if (metricsOn) {
      const int port = endpoint.start();
      Scraper scraper(port, options.scrapeMs);
      // A host starts its endpoint once: the round begins after the first scrape, so that it
      // times the endpoint serving, not starting.
      while (scraper.scrapes() + scraper.failures() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int scrapesBefore = scraper.scrapes(), failuresBefore = scraper.failures();
      seconds = timeRoundTrips(client, argument, calls);
      scrapes += scraper.scrapes() - scrapesBefore;
      failures += scraper.failures() - failuresBefore;
      endpoint.stop();
    } else {
      seconds = timeRoundTrips(client, argument, calls);
    }
    if (seconds < 0) {
      std::fprintf(stderr, "metricsBench: %s: %s\n", road, client.getMessage().c_str());
      return false;
    }
    (metricsOn ? on : off).push_back(seconds);
    if (options.each)
      std::printf("  %s round %d, metrics %s: %.2fus\n", road, round + 1, metricsOn ? "on" : "off",
                  seconds * 1e6);
  }
  printResult(road, off, on, scrapes, failures);
  return true;
}

struct LocalEndpoint : Endpoint {
  int start() override { return vendral::metrics::startMetrics("127.0.0.1:0"); }
  void stop() override { vendral::metrics::stopMetrics(); }
};

// The in-process road, in this (forked) process: the service and the client side by side.
int inProcess(const Options& options) {
  setenv("LANTRA_NETWORK", "off", 1);
  auto handle =
      std::make_shared<vendral::ServiceChannelRPC>("benchEcho", examples::makeEchoService());
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
  auto client = std::make_shared<lantra::EZChannelRPC>("benchEcho");
  if (!client->connect(10.0)) {
    std::fprintf(stderr, "metricsBench: in-process: cannot connect: %s\n",
                 client->getMessage().c_str());
    return 1;
  }
  LocalEndpoint endpoint;
  const bool ok = runRounds("in-process", options, options.calls, *client, endpoint);
  client->destroy();
  std::fflush(stdout);
  // The server's teardown pause is of no interest here.
  std::_Exit(ok ? 0 : 1);
}

// The host process of the loopback road: serves "benchEcho" over TCP and turns its metrics
// endpoint on ('+', answered with the port) and off ('-', answered with 0) as told on its
// standard input, until that ends.
[[noreturn]] void hostProcess(int reportFd) {
  auto handle =
      std::make_shared<vendral::ServiceChannelRPC>("benchEcho", examples::makeEchoService());
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
  for (int i = 0; i < 500 && lantra::getListenAddress().port == 0; ++i)
    usleep(10000);
  int port = lantra::getListenAddress().port;
  if (!writeAll(reportFd, &port, sizeof port))
    _exit(1);
  char command;
  while (read(0, &command, 1) == 1) {
    int answer = 0;
    try {
      if (command == '+')
        answer = vendral::metrics::startMetrics("127.0.0.1:0");
      else
        vendral::metrics::stopMetrics();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "metricsBench: host: %s\n", e.what());
      answer = -1;
    }
    if (!writeAll(reportFd, &answer, sizeof answer))
      break;
  }
  _exit(0);
}

struct RemoteEndpoint : Endpoint {
  RemoteEndpoint(int commandFd, int reportFd) : commandFd(commandFd), reportFd(reportFd) {}
  int ask(char command) {
    int answer = -1;
    if (!writeAll(commandFd, &command, 1) || !readAll(reportFd, &answer, sizeof answer) ||
        answer < 0) {
      std::fprintf(stderr, "metricsBench: the host does not answer\n");
      std::exit(1);
    }
    return answer;
  }
  int start() override { return ask('+'); }
  void stop() override { ask('-'); }
  int commandFd, reportFd;
};

// The loopback road: the host in a second process, the client in this one.
int loopback(const Options& options) {
  setenv("LANTRA_NETWORK", "on", 1);
  setenv("LANTRA_SERVER_PORT", "0", 1);
  setenv("LANTRA_SEARCH_PORT", std::to_string(freePort(SOCK_DGRAM)).c_str(), 1);
  int report[2], input[2];
  if (pipe(report) != 0 || pipe(input) != 0)
    return 1;
  const pid_t host = fork();
  if (host == 0) {
    close(report[0]);
    close(input[1]);
    dup2(input[0], 0);
    hostProcess(report[1]);
  }
  close(report[1]);
  close(input[0]);
  int port = 0;
  if (!readAll(report[0], &port, sizeof port) || port == 0) {
    std::fprintf(stderr, "metricsBench: the host process did not start\n");
    return 1;
  }
  const std::string servers = "127.0.0.1:" + std::to_string(port);
  setenv("LANTRA_SERVERS", servers.c_str(), 1);
  int status = 1;
  {
    auto client = std::make_shared<lantra::EZChannelRPC>("benchEcho");
    if (!client->connect(10.0)) {
      std::fprintf(stderr, "metricsBench: loopback: cannot connect: %s\n",
                   client->getMessage().c_str());
    } else {
      RemoteEndpoint endpoint(input[1], report[0]);
      status = runRounds("loopback", options, options.netCalls, *client, endpoint) ? 0 : 1;
    }
    client->destroy();
  }
  // The host's going closes this process's connection, which its network thread reports:
  // nothing to show once the figures are out.
  std::fflush(stderr);
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull >= 0)
    dup2(devNull, 2);
  close(input[1]);
  waitpid(host, nullptr, 0);
  std::fflush(stdout);
  std::_Exit(status);
}

// Runs road in a child process and returns its exit status.
int inChild(int (*road)(const Options&), const Options& options) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0)
    std::_Exit(road(options));
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return 1;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options))
    return 2;
  std::printf("metrics endpoint off and on, %d rounds each, a scrape every %d ms while on\n",
              options.rounds, options.scrapeMs);
  std::printf("%-12s %12s %12s %8s %8s %8s %8s\n", "road", "off p50", "on p50", "on/off", "paired",
              "scrapes", "failed");
  int status = inChild(inProcess, options);
  if (options.network)
    status |= inChild(loopback, options);
  else
    std::printf("%-12s skipped (--no-net)\n", "loopback");
  std::printf("goal: on/off within 1.03\n");
  return status;
}
