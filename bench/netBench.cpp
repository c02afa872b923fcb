// A loopback round trip to a service in a second process: through EZChannelRPC, the TCP
// transport and the "pvService" server, beside a raw TCP ping-pong of the same payload (a
// length and the bytes, echoed) in the same run. 64 B and 64 KiB, 1 client and 8 clients
// (vendral: 8 threads of one process, each with its own EZChannelRPC, sharing the process's
// connection; raw: 8 connections). Prints p50 latency, throughput and CPU per request (both
// processes, from getrusage and /proc) for each, and the ratios vendral / raw.
//   netBench [SECONDS_PER_CASE]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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

using namespace tarvic;

namespace {

// Measures echo round trips to a forked server process over two transports, the RPC client and a
// bare TCP socket, and prints them side by side. main forks the server, reads its listening port
// from a pipe, then calls measure twice for each payload size and client count. measure takes a
// factory: each thread calls it for its own connection and gets back a closure that does one round
// trip. The server lives until main closes the pipe feeding its standard input, so that close has
// to come before the wait for its exit.
typedef std::chrono::steady_clock Clock;

using bench::freePort;
using bench::readAll;
using bench::writeAll;

// The raw server: a thread per connection echoing length-prefixed messages.
void rawServe(int listener) {
  while (true) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
      return;
    // Each reply goes out as two writes, the 4-byte length and then the bytes. Without TCP_NODELAY
    // the second write could be held back until the first is acknowledged, and the ping-pong would
    // time that delay.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread takes fd by value and owns it: it closes the socket when the client hangs up or a
    // transfer fails. The length travels in host byte order, which works because both ends run on
    // the same machine.
    std::thread([fd] {
      std::vector<char> buffer;
      std::uint32_t size;
      while (readAll(fd, &size, sizeof size)) {
        buffer.resize(size);
        if (!readAll(fd, buffer.data(), size) || !writeAll(fd, &size, sizeof size) ||
            !writeAll(fd, buffer.data(), size))
          break;
      }
      close(fd);
    }).detach();
  }
}

// The second process: serves "benchEcho" and the raw echo until its input ends.
[[noreturn]] void serverProcess(int reportFd, int rawPort) {
  auto handle =
      std::make_shared<vendral::ServiceChannelRPC>("benchEcho", examples::makeEchoService());
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(rawPort));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0)
    _exit(1);
  // The socket already listens here, before the port report below, so raw clients can connect as
  // soon as the parent has read that report.
  std::thread(rawServe, listener).detach();
  // Up once the network listens.
  for (int i = 0; i < 500 && lantra::getListenAddress().port == 0; ++i)
    usleep(10000);
  // Still 0 after 500 waits of 10 ms, about 5 seconds; the parent takes a reported 0 as a failed
  // start.
  const int port = lantra::getListenAddress().port;
  if (write(reportFd, &port, sizeof port) != sizeof port)
    _exit(1);
  char byte;
  // Blocks until every write end of the pipe is closed, which also happens if the parent dies, so
  // the server does not outlive it.
  while (read(0, &byte, 1) > 0) {
  }
  _exit(0);
}

double cpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

double selfCpu() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

// The CPU time of another process so far, from /proc.
double processCpu(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Field 2, the command name, stands in parentheses and may itself hold spaces or a ')'.
  // Splitting therefore begins two characters after the last ')', at field 3, which is why the
  // loop counts from 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      user = std::stoull(field);
    if (i == 15)
      system = std::stoull(field);
  }
  // Fields 14 and 15 are user and system time in clock ticks: 250 + 50 ticks at 100 per second
  // give 3.0 s. Differences are no finer than one tick, so short runs give coarse CPU figures.
  return static_cast<double>(user + system) / sysconf(_SC_CLK_TCK);
}

// Stays all zero when a run failed or made no calls.
struct Result {
  double p50Us = 0;
  double perSecond = 0;
  double cpuUsPerRequest = 0;
};

// Runs clients threads, each calling roundTrip for seconds; roundTrip returns false on error.
template <typename Make>
Result measure(int clients, double seconds, pid_t server, Make makeClient) {
  // One list per thread, sized before any thread starts, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  double cpuStart = 0, serverStart = 0;
  // Not atomic: it is written before go is set and read only after a thread has seen go, and that
  // order makes the sharing sound.
  Clock::time_point start;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // Runs on the worker thread, several at once, so makeClient must bear concurrent calls.
      // Connecting and the 50 warm-up calls happen before ready is raised and stay out of the
      // timings.
      auto roundTrip = makeClient();
      for (int w = 0; w < 50; ++w)
        roundTrip();
      ++ready;
      while (!go)
        std::this_thread::yield();
      // All threads share one deadline. A call begun before it is finished and counted, so a run
      // can last longer than seconds; the rate therefore uses the wall time measured after the
      // joins.
      const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(seconds));
      while (Clock::now() < end) {
        const Clock::time_point before = Clock::now();
        if (!roundTrip()) {
          failed = true;
          break;
        }
        latencies[i].push_back(std::chrono::duration<double>(Clock::now() - before).count());
      }
    });
  }
  while (ready < clients)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken once all clients are warm, so that setup costs are not charged to the requests.
  cpuStart = selfCpu();
  serverStart = processCpu(server);
  start = Clock::now();
  go = true;
  for (std::thread& thread : threads)
    thread.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = selfCpu() - cpuStart + processCpu(server) - serverStart;
  std::vector<double> all;
  for (const auto& list : latencies)
    all.insert(all.end(), list.begin(), list.end());
  Result result;
  if (failed || all.empty()) {
    std::fprintf(stderr, "netBench: a round trip failed\n");
    return result;
  }
  // Only the middle element needs its sorted place. For an even count it is the upper of the two
  // middle values: with 4 samples, index 2, the third smallest.
  std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
  result.p50Us = all[all.size() / 2] * 1e6;
  // Requests of all clients together: 8 clients making 1000 calls each in 1.0 s give 8000 per
  // second.
  result.perSecond = all.size() / wall;
  result.cpuUsPerRequest = cpu / all.size() * 1e6;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int searchPort = freePort(SOCK_DGRAM);
  const int rawPort = freePort(SOCK_STREAM);
  // Set before the fork so that both processes inherit the same search port. Server port 0 leaves
  // the choice to the system, hence the report through the pipe.
  setenv("LANTRA_NETWORK", "on", 1);
  setenv("LANTRA_SERVER_PORT", "0", 1);
  setenv("LANTRA_SEARCH_PORT", std::to_string(searchPort).c_str(), 1);
  int report[2], input[2];
  if (pipe(report) != 0 || pipe(input) != 0)
    return 1;
  // Forked before this process has any thread of its own.
  const pid_t server = fork();
  if (server == 0) {
    close(report[0]);
    // The child must drop its own copy of the write end, or its read of standard input would never
    // see the end.
    close(input[1]);
    dup2(input[0], 0);
    serverProcess(report[1], rawPort);
  }
  // With this copy closed, a child that dies before reporting makes readAll fail instead of
  // blocking forever.
  close(report[1]);
  close(input[0]);
  int port = 0;
  if (!readAll(report[0], &port, sizeof port) || port == 0) {
    std::fprintf(stderr, "netBench: the server process did not start\n");
    return 1;
  }
  const std::string servers = "127.0.0.1:" + std::to_string(port);
  // Must be set before the first EZChannelRPC is made; the server process, already forked, does
  // not see it.
  setenv("LANTRA_SERVERS", servers.c_str(), 1);

  std::printf("%-22s %12s %12s %12s %12s %12s %12s %8s %8s %8s\n", "case", "vendral p50", "raw p50",
              "vendral/s", "raw/s", "vendral cpu", "raw cpu", "p50", "thru", "cpu");
  for (std::size_t size : {std::size_t(64), std::size_t(65536)}) {
    for (int clients : {1, 8}) {
      Result vendralResult = measure(clients, seconds, server, [size] {
        auto client = std::make_shared<lantra::EZChannelRPC>("benchEcho");
        if (!client->connect(10.0)) {
          std::fprintf(stderr, "netBench: cannot connect: %s\n", client->getMessage().c_str());
          std::exit(1);
        }
        morvel::PVStructurePtr argument =
            morvel::StructureBuilder().addArray("data", morvel::pvByte).create();
        argument->getSubField<morvel::PVArray>("data")->putFrom(std::vector<std::int8_t>(size, 7));
        // Captured by value, so the client and its argument live as long as the closure; the
        // argument is built once and reused for every call.
        return [client, argument] { return client->request(argument, false) != nullptr; };
      });
      Result raw = measure(clients, seconds, server, [size, rawPort] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(rawPort));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
          std::exit(1);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto buffer = std::make_shared<std::vector<char>>(size, 7);
        // Copies of the closure share one descriptor, closed when the last copy goes; that in turn
        // ends the server's thread for this connection.
        auto connection = std::shared_ptr<int>(new int(fd), [](int* p) {
          close(*p);
          delete p;
        });
        return [connection, buffer] {
          std::uint32_t length = static_cast<std::uint32_t>(buffer->size());
          // The server reads a whole message before it answers, so sending all 64 KiB first cannot
          // leave both sides stuck writing. The echoed length equals the one sent, so the reply
          // fits the buffer.
          return writeAll(*connection, &length, sizeof length) &&
                 writeAll(*connection, buffer->data(), buffer->size()) &&
                 readAll(*connection, &length, sizeof length) &&
                 readAll(*connection, buffer->data(), length);
        };
      });
      char name[32];
      std::snprintf(name, sizeof name, "%s, %d client%s", size == 64 ? "64 B" : "64 KiB", clients,
                    clients == 1 ? "" : "s");
      // Ratios are vendral over raw: 60 us against 40 us prints 1.50x. Lower is better for p50 and
      // cpu, higher for thru.
      std::printf("%-22s %10.1fus %10.1fus %12.0f %12.0f %10.1fus %10.1fus %7.2fx %7.2fx %7.2fx\n",
                  name, vendralResult.p50Us, raw.p50Us, vendralResult.perSecond, raw.perSecond,
                  vendralResult.cpuUsPerRequest, raw.cpuUsPerRequest,
                  vendralResult.p50Us / raw.p50Us, vendralResult.perSecond / raw.perSecond,
                  vendralResult.cpuUsPerRequest / raw.cpuUsPerRequest);
      std::fflush(stdout);
    }
  }
  std::printf(
      "goals: p50 within 1.3x raw, 8-client throughput at least 0.7x raw, CPU per "
      "request within 1.5x raw\n");
  close(input[1]);
  int status;
  waitpid(server, &status, 0);
  std::_Exit(0);
}
