// A host's resident memory under outside input it cannot refuse to receive, each beside the
// input it costs nothing to drop, in one run and on loopback only:
//  - search datagrams for names nobody serves, for 10 s as fast as two threads send, beside
//    junk datagrams of the same size at the same rate;
//  - 40 peers one after another that ask for answers and never read them (each is closed at
//    LANTRA_MAX_QUEUED_BYTES), beside 40 peers that ask as much and read every answer.
// Each flood has a host of its own. Prints the host's resident memory before, right after and
// 2 s after each flood, the growth of each and its ratio to the reference's.
//
// Usage: floodBench [--seconds N] [--peers N] [--host DRAVSH --plugin FAULTSERVICES]
// (defaults 10 s, 40 peers, and the host and plug-in of this build; another build's pair
// measures that build's host with the same floods)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "faultReport.h"
#include "hostProcess.h"
#include "morvel/pvData.h"
#include "netWire.h"
#include "transport.h"

namespace {

using nettest::HostProcess;
using namespace tarvic::lantra;
namespace morvel = tarvic::morvel;
typedef std::vector<std::uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

std::string hostProgram = DRAVSH_PROGRAM;
std::string pluginFile = FAULT_SERVICES_PLUGIN;

struct Host {
  HostProcess process;
  int port = 0;
  int searchPort = 0;
};

bool startHost(Host& host, const std::string& services) {
  host.searchPort = nettest::freePort(SOCK_DGRAM);
  if (!host.process.start(hostProgram, {},
                          {{"LANTRA_SEARCH_PORT", std::to_string(host.searchPort)},
                           {"VENDRAL_FAULT_SERVICES", services}}))
    return false;
  host.process.send("load " + pluginFile + "\nstartPVServiceChannel");
  host.port = host.process.waitListening();
  if (host.port <= 0) {
    std::fprintf(stderr, "floodBench: the host did not listen:\n%s\n", host.process.seen().c_str());
    return false;
  }
  return true;
}

long residentKiB(Host& host) {
  const nettest::FaultReport report = nettest::askFaultReport(host.process);
  if (!report.read) {
    std::fprintf(stderr, "floodBench: no report from the host:\n%s\n", host.process.seen().c_str());
    std::exit(1);
  }
  return report.rssKiB;
}

struct Figures {
  long before = 0, after = 0, settled = 0;
  double rate = 0;           // datagrams a second, for the datagram floods
  int closedNotReading = 0;  // peers the host closed as not reading
};

void print(const char* what, const Figures& f) {
  std::printf("%-44s resident %7ld KiB before, %7ld right after, %7ld 2 s later (%+ld KiB)", what,
              f.before, f.after, f.settled, f.settled - f.before);
  if (f.rate > 0)
    std::printf(", %.0f datagrams/s", f.rate);
  std::printf("\n");
}

void printRatio(const char* what, const Figures& flood, const Figures& reference) {
  const long grown = flood.settled - flood.before;
  const long base = reference.settled - reference.before;
  std::printf("%s: growth %+ld KiB against %+ld KiB", what, grown, base);
  if (base > 0)
    std::printf(" (ratio %.2f)", static_cast<double>(grown) / base);
  std::printf("\n");
}

// Two threads send datagrams to the host's search port for seconds: search datagrams for
// names nobody serves, or junk of the same size.
Figures datagramFlood(bool searches, double seconds) {
  Host host;
  Figures f;
  if (!startHost(host, "faultEcho"))
    std::exit(1);
  f.before = residentKiB(host);
  std::atomic<std::uint64_t> sent{0};
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(host.searchPort));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::mt19937_64 random(static_cast<std::uint64_t>(t) + 1);
      wire::SearchDatagram search;
      search.nonce = random();
      std::uint64_t count = 0;
      while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i) {
          // A name of 255 bytes nobody serves, new each time.
          char head[32];
          std::snprintf(head, sizeof head, "unknown%d_%llu_", t,
                        static_cast<unsigned long long>(count));
          search.name = head;
          search.name.resize(255, 'x');
          search.searchId = static_cast<std::uint32_t>(count);
          Bytes datagram = wire::encodeSearchDatagram(search);
          if (!searches)
            for (std::uint8_t& byte : datagram)
              byte = static_cast<std::uint8_t>(random());
          if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) > 0)
            ++count;
        }
      }
      sent += count;
      ::close(fd);
    });
  }
  for (std::thread& sender : senders)
    sender.join();
  f.rate = sent / seconds;
  f.after = residentKiB(host);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.settled = residentKiB(host);
  host.process.send("exit");
  host.process.finish();
  return f;
}

int connectTo(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes if the socket takes any now, and then all of them, so that the stream never
// holds a partial frame; false when it took none.
bool sendWhole(int fd, const Bytes& bytes) {
  ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (count <= 0)
    return false;
  std::size_t sent = static_cast<std::size_t>(count);
  while (sent < bytes.size()) {
    count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0)
      return false;  // closed by the host
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

// One peer asks for lists (some 20 KiB each) in rounds: a reading one takes every answer, a
// never-reading one goes on until the host closes it. Returns the lists asked for.
long peer(int port, bool reads, long lists) {
  const int fd = connectTo(port, reads ? 0 : 4096);
  if (fd < 0)
    return 0;
  wire::Hello hello;
  hello.heartbeatMs = 5000;
  hello.software = "floodBench";
  Bytes round = wire::encodeHello(hello);
  ::send(fd, round.data(), round.size(), MSG_NOSIGNAL);
  round.clear();
  for (int i = 0; i < 100; ++i) {
    const Bytes list = wire::encodeList(static_cast<std::uint32_t>(i));
    round.insert(round.end(), list.begin(), list.end());
  }
  long asked = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  std::vector<char> buffer(1 << 20);
  while (Clock::now() < deadline && (reads ? asked < lists : true)) {
    if (sendWhole(fd, round))
      asked += 100;
    pollfd entry{fd, static_cast<short>(POLLRDHUP | (reads ? POLLIN : 0)), 0};
    if (::poll(&entry, 1, reads ? 0 : 1) > 0) {
      if (!reads || (entry.revents & POLLRDHUP) != 0)
        break;  // closed by the host
      while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
      }
    }
  }
  if (reads) {
    // The rest of the answers, then the end.
    ::shutdown(fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && ::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
  }
  ::close(fd);
  return asked;
}

// Reads frames until one of kind comes; false when the host closed or 10 s passed.
bool readUntil(int fd, std::string& got, wire::FrameKind kind, wire::Frame* found) {
  wire::Limits limits;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    while (got.size() >= wire::kHeaderBytes) {
      const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(got.data());
      const std::size_t size = wire::frameSize(data, limits);
      if (got.size() < size)
        break;
      wire::Frame frame = wire::decodeFrame(data, size, limits);
      got.erase(0, size);
      if (frame.kind == kind) {
        *found = frame;
        return true;
      }
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0)
      continue;
    char buffer[65536];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0)
      return false;
    got.append(buffer, static_cast<std::size_t>(count));
  }
  return false;
}

void sendAll(int fd, const Bytes& bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// One peer opens an RPC request object of faultEcho, then sends requests of 60 KiB and
// reads the answers (reads) or stops reading and goes on until the host closes it. The
// answers are queued by the host's service threads. Returns the requests sent.
long requestPeer(int port, bool reads, long requests) {
  const int fd = connectTo(port, reads ? 0 : 4096);
  if (fd < 0)
    return 0;
  wire::Hello hello;
  hello.heartbeatMs = 5000;
  hello.software = "floodBench";
  sendAll(fd, wire::encodeHello(hello));
  std::string got;
  wire::Frame frame;
  wire::SearchFrame search;
  search.searchId = 1;
  search.name = "faultEcho";
  sendAll(fd, wire::encodeSearch(search));
  if (!readUntil(fd, got, wire::searchReply, &frame)) {
    ::close(fd);
    return 0;
  }
  const Address server = frame.searchReply.serverId;
  Message create(Message::createChannel);
  create.from = 1;
  create.channelId = 1;
  create.name = "faultEcho";
  create.text = "floodBench";
  sendAll(fd, wire::encodeMessage(server, create, SIZE_MAX));
  Message rpc(Message::createRPC);
  rpc.from = 1;
  rpc.channelId = 1;
  rpc.requestId = 1;
  rpc.text = "floodBench";
  rpc.data = morvel::StructureBuilder().create();
  for (int step = 0; step < 2; ++step) {
    if (!readUntil(fd, got, wire::message, &frame)) {
      ::close(fd);
      return 0;
    }
    if (frame.message.kind == Message::channelCreated)
      sendAll(fd, wire::encodeMessage(server, rpc, SIZE_MAX));
    else if (frame.message.kind == Message::rpcConnected)
      break;
  }
  morvel::PVStructurePtr argument =
      morvel::StructureBuilder().add("value", morvel::pvString).create();
  argument->getSubField<morvel::PVString>("value")->put(std::string(60 * 1024, 'v'));
  Message request(Message::request);
  request.from = 1;
  request.channelId = 1;
  request.requestId = 1;
  request.data = argument;
  const Bytes bytes = wire::encodeMessage(server, request, SIZE_MAX);
  long sent = 0;
  std::vector<char> buffer(1 << 20);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && (reads ? sent < requests : true)) {
    if (sendWhole(fd, bytes))
      ++sent;
    pollfd entry{fd, static_cast<short>(POLLRDHUP | (reads ? POLLIN : 0)), 0};
    if (::poll(&entry, 1, reads ? 0 : 1) > 0) {
      if (!reads || (entry.revents & POLLRDHUP) != 0)
        break;
      while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
      }
    }
  }
  if (reads) {
    ::shutdown(fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && ::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
  }
  ::close(fd);
  return sent;
}

Figures peerRounds(bool reads, bool requestsToo, int peers, long lists, long* asked) {
  Host host;
  Figures f;
  std::string names = "faultEcho";
  for (int i = 0; i < 100; ++i)
    names += " floodPadding" + std::to_string(i) + std::string(200, 'x');
  if (!startHost(host, names))
    std::exit(1);
  f.before = residentKiB(host);
  long total = 0;
  for (int i = 0; i < peers; ++i)
    total += requestsToo ? requestPeer(host.port, reads, lists) : peer(host.port, reads, lists);
  *asked = peers > 0 ? total / peers : 0;
  // Until the host holds none of them.
  nettest::FaultReport report = nettest::askFaultReport(host.process);
  for (int i = 0; i < 100 && report.connections != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    report = nettest::askFaultReport(host.process);
  }
  f.after = report.rssKiB;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.settled = residentKiB(host);
  host.process.send("exit");
  host.process.finish();
  const std::string& seen = host.process.seen();
  for (std::size_t at = 0; (at = seen.find("peer is not reading", at)) != std::string::npos; ++at)
    ++f.closedNotReading;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int peers = 40;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--peers") == 0 && i + 1 < argc) {
      peers = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
      hostProgram = argv[++i];
    } else if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) {
      pluginFile = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: floodBench [--seconds N] [--peers N] [--host DRAVSH --plugin "
                   "FAULTSERVICES]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  nettest::useOwnPorts(5);
  const Figures junk = datagramFlood(false, seconds);
  print("junk datagrams", junk);
  const Figures unknown = datagramFlood(true, seconds);
  print("searches for unknown names", unknown);
  printRatio("unknown-name searches against junk", unknown, junk);
  for (int requests = 0; requests < 2; ++requests) {
    const char* what = requests ? "requests of 60 KiB to faultEcho" : "lists of some 20 KiB";
    long askedNever = 0, askedRead = 0;
    const Figures never = peerRounds(false, requests == 1, peers, 0, &askedNever);
    print((std::to_string(peers) + " never-reading peers in a row").c_str(), never);
    const Figures reading = peerRounds(true, requests == 1, peers, askedNever, &askedRead);
    print((std::to_string(peers) + " reading peers in a row").c_str(), reading);
    std::printf(
        "(each peer asked for %ld %s, the reading ones %ld; closed as not reading: %d "
        "and %d)\n",
        askedNever, what, askedRead, never.closedNotReading, reading.closedNotReading);
    printRatio("never-reading peers against reading ones", never, reading);
  }
  return 0;
}
