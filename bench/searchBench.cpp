// What a host spends on search datagrams that name nothing it serves, beside what it spends
// on receiving an empty datagram, in one run and on loopback only. This process is the host
// (the "pvService" server serving benchEcho); a raw socket sends it bursts of datagrams of
// K names nobody serves, then one search for benchEcho: its answer comes once the host's
// network thread has taken every datagram before it. Prints the host's CPU time (every
// thread of the process but the sending one) per datagram and per name, the median of the
// rounds, and each row's ratio to the empty datagram's.
//
// What a provider's look-up costs grows with the names it serves (the pvService provider asks
// every record its name): --served N publishes N more names beside benchEcho, as a host of a
// facility serves hundreds.
//
// Usage: searchBench [--rounds N] [--served N] (defaults 5 and 0)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lantra/network.h"
#include "netWire.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"
#include "sumService.h"

namespace {

using namespace tarvic::lantra;
typedef std::vector<std::uint8_t> Bytes;

const std::uint64_t kNonce = 0x0123456789abcdefull;

int freeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

struct Sender {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  explicit Sender(int port) {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  ~Sender() { close(fd); }
  void send(const Bytes& bytes) {
    if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      std::perror("searchBench: sendto");
  }
  bool answered(double seconds) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(seconds * 1000)) != 1)
      return false;
    char buffer[2048];
    return recv(fd, buffer, sizeof buffer, 0) > 0;
  }
};

Bytes searchOf(std::size_t names, std::uint32_t first) {
  if (names == 0)
    return Bytes(1, 0);  // not ours: dropped at its first byte
  wire::SearchBatch batch;
  batch.nonce = kNonce;
  for (std::size_t i = 0; i < names; ++i)
    batch.entries.push_back(wire::SearchEntry{static_cast<std::uint32_t>(first + i),
                                              "nobody:serves:this:" + std::to_string(i)});
  batch.padding = wire::searchPaddingFor(batch.entries);
  return wire::encodeSearchBatch(batch);
}

double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Row {
  std::size_t names;      // per datagram; 0: the empty datagram
  std::size_t datagrams;  // per burst, so that a burst keeps within the host's query limits
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int servedMore = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--served") == 0)
      servedMore = std::max(0, std::atoi(argv[++i]));
  }
  const int searchPort = freeUdpPort();
  setenv("LANTRA_NETWORK", "on", 1);
  setenv("LANTRA_SERVER_PORT", "0", 1);
  setenv("LANTRA_SEARCH_PORT", std::to_string(searchPort).c_str(), 1);
  setenv("LANTRA_SEARCH_ADDRESSES", "127.0.0.1", 1);
  // The bench is one source sending as fast as it can: no per-source limit.
  setenv("LANTRA_SEARCH_ANSWERS_PER_SECOND", "1000000000", 1);
  auto handle = std::make_shared<tarvic::vendral::ServiceChannelRPC>("benchEcho",
                                                                     examples::makeEchoService());
  std::vector<std::shared_ptr<tarvic::vendral::ServiceChannelRPC>> more;
  for (int i = 0; i < servedMore; ++i)
    more.push_back(std::make_shared<tarvic::vendral::ServiceChannelRPC>(
        "bench:served:name:" + std::to_string(i), examples::makeEchoService()));
  tarvic::vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
  for (int i = 0; i < 500 && getListenAddress().port == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Sender sender(searchPort);
  wire::SearchBatch served;
  served.nonce = kNonce;
  served.entries.push_back(wire::SearchEntry{1, "benchEcho"});
  served.padding = wire::searchPaddingFor(served.entries);
  const Bytes servedBytes = wire::encodeSearchBatch(served);
  sender.send(servedBytes);
  if (!sender.answered(10)) {
    std::fprintf(stderr, "searchBench: the host does not answer a search for benchEcho\n");
    return 1;
  }
  // A host asks its server contexts at most 20000 names a second and keeps 4096 unanswered:
  // a burst stays below both, and bursts are a second apart.
  const Row rows[] = {{0, 150}, {1, 150}, {10, 150}, {40, 100}};
  std::printf(
      "searchBench: %u cores; host and sender in this process over loopback; %d names "
      "served; median of %d bursts\n",
      std::thread::hardware_concurrency(), servedMore + 1, rounds);
  std::printf("%-24s %14s %12s %10s\n", "datagram", "host us/dgram", "us/name", "ratio");
  double empty = 0;
  for (const Row& row : rows) {
    const Bytes bytes = searchOf(row.names, 100);
    std::vector<double> perDatagram;
    for (int round = 0; round < rounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
      const double senderStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      for (std::size_t i = 0; i < row.datagrams; ++i)
        sender.send(bytes);
      sender.send(servedBytes);
      if (!sender.answered(10)) {
        std::fprintf(stderr, "searchBench: no answer after a burst of %zu names\n", row.names);
        return 1;
      }
      // The host's threads: the whole process but this sending one.
      const double host = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart) -
                          (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - senderStart);
      perDatagram.push_back(host * 1e6 / static_cast<double>(row.datagrams));
    }
    std::sort(perDatagram.begin(), perDatagram.end());
    const double median = perDatagram[perDatagram.size() / 2];
    if (row.names == 0)
      empty = median;
    const std::string what =
        row.names == 0 ? "empty (not ours)" : std::to_string(row.names) + " names unserved";
    char perName[32] = "-";
    if (row.names > 0)
      std::snprintf(perName, sizeof perName, "%.2f",
                    (median - empty) / static_cast<double>(row.names));
    std::printf("%-24s %14.2f %12s %9.1fx\n", what.c_str(), median, perName,
                empty > 0 ? median / empty : 0);
  }
  return 0;
}
