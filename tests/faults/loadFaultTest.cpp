// Load and faults across processes: a dravsh host serving the fault services (see
// faultServices.cpp) on a free loopback port, reached by this process's clients or by client
// processes that are killed on purpose. Each test prints its figure; times are bounded
// generously, with a time-out plus 5 s where one applies. Every test's processes use a search
// port of their own, so tests running side by side never find each other's hosts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ezchannelRPC.h"
#include "faultReport.h"
#include "hostProcess.h"
#include "morvel/pvData.h"
#include "netWire.h"

namespace {

using namespace tarvic;
using lantra::EZChannelRPC;
using morvel::PVStructurePtr;
using nettest::HostProcess;
typedef std::chrono::steady_clock Clock;

// Seconds; a silent peer is dead after three.
const double kHeartbeat = 1.0;

#ifdef FAULT_TEST_LIGHT
// ThreadSanitizer runs the same checks on less load.
const int kClients = 8;
const int kRequestsPerClient = 250;
#else
const int kClients = 32;
const int kRequestsPerClient = 1000;
#endif

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

typedef nettest::FaultReport Report;

class LoadFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nettest::useOwnPorts(kHeartbeat); }

  // Starts the host serving the fault services; returns its port.
  int startHost(HostProcess& host, const std::map<std::string, std::string>& settings = {}) {
    EXPECT_TRUE(host.start(DRAVSH_PROGRAM, {}, settings));
    host.send(std::string("load ") + FAULT_SERVICES_PLUGIN + "\nstartPVServiceChannel");
    const int port = host.waitListening();
    EXPECT_GT(port, 0) << host.seen();
    return port;
  }

  static Report report(HostProcess& host) {
    const Report r = nettest::askFaultReport(host);
    EXPECT_TRUE(r.read) << host.seen();
    return r;
  }

  // Asks for reports until check accepts one, for up to seconds; returns the last.
  template <typename Check>
  static Report reportUntil(HostProcess& host, double seconds, Check check) {
    const Clock::time_point start = Clock::now();
    Report r = report(host);
    while (!check(r) && since(start) < seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = report(host);
    }
    return r;
  }

  static PVStructurePtr tagged(long client, long sequence) {
    PVStructurePtr argument = morvel::StructureBuilder()
                                  .add("client", morvel::pvLong)
                                  .add("sequence", morvel::pvLong)
                                  .create();
    argument->getSubField<morvel::PVLong>("client")->put(client);
    argument->getSubField<morvel::PVLong>("sequence")->put(sequence);
    return argument;
  }

  static long field(const PVStructurePtr& response, const char* name) {
    auto value = response ? response->getSubField<morvel::PVLong>(name) : nullptr;
    return value ? value->get() : -1;
  }

  static PVStructurePtr delay(long milliseconds) {
    PVStructurePtr argument = morvel::StructureBuilder().add("delayMs", morvel::pvLong).create();
    argument->getSubField<morvel::PVLong>("delayMs")->put(milliseconds);
    return argument;
  }
};

TEST_F(LoadFaultTest, ManyClientsTaggedRequestsNoneLostOrCrossed) {
  HostProcess host;
  ASSERT_GT(startHost(host), 0);
  std::atomic<long> answered{0}, wrong{0}, failed{0};
  std::vector<std::thread> clients;
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = std::make_shared<EZChannelRPC>("faultEcho");
      if (!client->connect(30)) {
        failed += kRequestsPerClient;
        return;
      }
      for (int i = 0; i < kRequestsPerClient; ++i) {
        PVStructurePtr response = client->requestWithin(tagged(c, i), 30, false);
        if (!response)
          ++failed;
        else if (field(response, "client") != c || field(response, "sequence") != i)
          ++wrong;
        else
          ++answered;
      }
      client->destroy();
    });
  }
  for (std::thread& client : clients)
    client.join();
  const double seconds = since(start);
  std::printf("%d clients x %d tagged requests: %ld answered in %.2f s (%.0f per second)\n",
              kClients, kRequestsPerClient, answered.load(), seconds, answered / seconds);
  EXPECT_EQ(answered.load(), long(kClients) * kRequestsPerClient);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

TEST_F(LoadFaultTest, ClientsKilledMidRequestLeaveNothingBehind) {
  HostProcess host;
  ASSERT_GT(startHost(host), 0);
  const int kKilled = 8;
  const int kRounds = 20;
  auto round = [&] {
    std::vector<std::unique_ptr<HostProcess>> clients;
    for (int i = 0; i < kKilled; ++i) {
      clients.emplace_back(new HostProcess);
      EXPECT_TRUE(clients.back()->start(FAULT_CLIENT_PROGRAM, {"faultSlow", "400"}));
    }
    for (auto& client : clients)
      EXPECT_NE(client->waitFor("sent", 30), "") << client->seen();
    for (int i = 0; i < kKilled; ++i)
      EXPECT_NE(host.waitFor("faultSlow: request", 30), "") << host.seen();
    for (auto& client : clients)
      client->kill(SIGKILL);
  };
  auto call = [&](int tag) {
    auto client = std::make_shared<EZChannelRPC>("faultEcho");
    ASSERT_TRUE(client->connect(30)) << client->getMessage();
    EXPECT_NE(client->requestWithin(tagged(tag, tag), 30, true), nullptr) << client->getMessage();
    client->destroy();
  };
  // One round and one call first, so that what stays for good (the network's loop and
  // threads, this process's own connection) is there before the figures are taken.
  round();
  call(-1);
  // Only this process's connection stays.
  auto settled = [](const Report& r) { return r.connections == 1 && r.pending == 0; };
  const Report before = reportUntil(host, 30, settled);
  ASSERT_TRUE(settled(before)) << host.seen();
  for (int r = 0; r < kRounds; ++r) {
    round();
    call(r);  // the host keeps serving
  }
  const Report after = reportUntil(host, 30, [&](const Report& r) {
    return settled(r) && r.fds <= before.fds && r.threads <= before.threads;
  });
  std::printf(
      "%d rounds of %d clients killed mid-request: descriptors %ld -> %ld, threads %ld "
      "-> %ld, resident %ld -> %ld KiB\n",
      kRounds, kKilled, before.fds, after.fds, before.threads, after.threads, before.rssKiB,
      after.rssKiB);
  EXPECT_EQ(after.connections, 1);
  EXPECT_EQ(after.pending, 0);
  EXPECT_LE(after.fds, before.fds);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

TEST_F(LoadFaultTest, StopStartCyclesOfBothServersWhileClientsCall) {
  HostProcess host;
  ASSERT_GT(startHost(host), 0);
  host.send("startChannelProviderLocal");
  std::atomic<bool> done{false};
  std::atomic<long> answered{0}, failed{0};
  std::atomic<int> calling{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      auto client = std::make_shared<EZChannelRPC>("faultEcho");
      if (!client->connect(30)) {
        ++failed;
        ++calling;
        return;
      }
      for (long i = 0; !done; ++i) {
        PVStructurePtr response = client->requestWithin(tagged(c, i), 30, false);
        if (response && field(response, "sequence") == i)
          ++answered;
        else
          ++failed;
        if (i == 0)
          ++calling;
      }
      client->destroy();
    });
  }
  // The measure to come back to: both servers up and every client served once. On a slow
  // machine the host is still starting its threads when the callers start.
  for (int i = 0; i < 3000 && calling < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Report before = report(host);
  const int kCycles = 50;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kCycles; ++i) {
    host.send(
        "stopPVServiceChannel\nstopChannelProviderLocal\nstartPVServiceChannel\n"
        "startChannelProviderLocal");
    // Each cycle ends with a report, so a hang shows as a missing line.
    ASSERT_GT(report(host).threads, 0) << "cycle " << i;
  }
  const double seconds = since(start);
  done = true;
  for (std::thread& caller : callers)
    caller.join();
  const Report after =
      reportUntil(host, 30, [&](const Report& r) { return r.threads <= before.threads; });
  std::printf(
      "%d stop/start cycles of both servers in %.1f s with clients calling: %ld answered, "
      "%ld failed; threads %ld -> %ld\n",
      kCycles, seconds, answered.load(), failed.load(), before.threads, after.threads);
  // Open channels keep working while the provider is withdrawn.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_LE(after.threads, before.threads);
  host.send("stopChannelProviderLocal");
  EXPECT_EQ(host.finish(60), 0) << host.seen();
}

TEST_F(LoadFaultTest, AHostKilledAndStartedAgainBindsItsPortAgain) {
  const int port = nettest::freePort();
  ASSERT_GT(port, 0);
  const std::map<std::string, std::string> settings = {
      {"LANTRA_SERVER_PORT", std::to_string(port)}};
  for (int i = 0; i < 3; ++i) {
    HostProcess host;
    EXPECT_EQ(startHost(host, settings), port) << "start " << i;
    // Connected clients leave the port in use by their connections when the host dies.
    auto client = std::make_shared<EZChannelRPC>("faultEcho");
    ASSERT_TRUE(client->connect(30)) << client->getMessage();
    EXPECT_NE(client->requestWithin(tagged(i, i), 30, false), nullptr) << client->getMessage();
    host.kill(SIGKILL);
    client->destroy();
  }
  std::printf("a host killed with clients connected bound port %d again, 3 times\n", port);
}

TEST_F(LoadFaultTest, AFrozenHostsPendingCallsEndWithinTheHeartBeatTimeOut) {
  HostProcess host;
  ASSERT_GT(startHost(host), 0);
  const int kCalls = 4;
  std::vector<std::shared_ptr<EZChannelRPC>> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_shared<EZChannelRPC>("faultSlow"));
    ASSERT_TRUE(clients.back()->connect(30)) << clients.back()->getMessage();
  }
  std::vector<double> ended(kCalls, -1);
  std::vector<int> answered(kCalls, 1);  // not vector<bool>: each thread writes its own element
  Clock::time_point frozen;
  std::atomic<bool> stopped{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      PVStructurePtr response = clients[i]->requestWithin(delay(60000), 120, false);
      answered[i] = response != nullptr ? 1 : 0;
      ended[i] = stopped ? since(frozen) : -1;
    });
  }
  for (int i = 0; i < kCalls; ++i)
    ASSERT_NE(host.waitFor("faultSlow: request", 30), "") << host.seen();
  frozen = Clock::now();
  stopped = true;
  host.kill(SIGSTOP);
  for (std::thread& caller : callers)
    caller.join();
  host.kill(SIGCONT);
  const double limit = 3 * kHeartbeat + 5;
  for (int i = 0; i < kCalls; ++i) {
    std::printf("call %d to a frozen host ended after %.2f s (heart-beat time-out %.1f s): %s\n", i,
                ended[i], 3 * kHeartbeat, clients[i]->getMessage().c_str());
    EXPECT_EQ(answered[i], 0);
    EXPECT_GE(ended[i], 0.0) << "ended before the host froze";
    EXPECT_LE(ended[i], limit);
    clients[i]->destroy();
  }
  host.kill(SIGKILL);
}

// A raw TCP peer of the host. A small receive buffer makes a peer that never reads leave its
// answers queued on the host instead of in the kernel.
using nettest::connectLoopback;

void sendBytes(int fd, const std::vector<uint8_t>& bytes) {
  ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;  // a refused or full peer is what the test is about
}

TEST_F(LoadFaultTest, HostileAndSlowPeersLeaveOtherClientsServed) {
  HostProcess host;
  const int kMaxConnections = 16;
  // A small queue and long names, whose list fills it quickly however slow the host is, so
  // that the peer that never reads is found out within the test.
  std::string names = "faultEcho";
  for (int i = 0; i < 100; ++i)
    names += " faultPadding" + std::to_string(i) + std::string(200, 'x');
  const int port = startHost(host, {{"LANTRA_MAX_CONNECTIONS", std::to_string(kMaxConnections)},
                                    {"LANTRA_FRAME_TIMEOUT_S", "2"},
                                    {"LANTRA_MAX_QUEUED_BYTES", "65536"},
                                    {"VENDRAL_FAULT_SERVICES", names}});
  ASSERT_GT(port, 0);
  auto client = std::make_shared<EZChannelRPC>("faultEcho");
  ASSERT_TRUE(client->connect(30)) << client->getMessage();
  const Report before = report(host);

  // A peer sending a frame one byte at a time, a second apart.
  int slow = connectLoopback(port);
  ASSERT_GE(slow, 0);
  lantra::wire::Hello hello;
  hello.heartbeatMs = 1000;
  hello.software = "loadFaultTest";
  sendBytes(slow, lantra::wire::encodeHello(hello));
  lantra::wire::SearchFrame search;
  search.name = "faultEcho";
  const std::vector<uint8_t> searchFrame = lantra::wire::encodeSearch(search);
  // A peer sending frames and never reading the answers.
  // Each list answer is some 20 KiB.
  const std::vector<uint8_t> listFrame = lantra::wire::encodeList(1);
  int greedy = connectLoopback(port, 4096);
  ASSERT_GE(greedy, 0);
  sendBytes(greedy, lantra::wire::encodeHello(hello));
  // Idle peers, past the limit: the host refuses those beyond it.
  std::vector<int> idle;
  const int kIdle = kMaxConnections + 8;
  for (int i = 0; i < kIdle; ++i)
    idle.push_back(connectLoopback(port));

  long answered = 0, failed = 0;
  double worst = 0;
  const Clock::time_point start = Clock::now();
  for (int second = 0; second < 4; ++second) {
    if (second < static_cast<int>(searchFrame.size()))
      sendBytes(slow, {searchFrame[second]});
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    long i = 0;
    while (Clock::now() < until) {
      for (int k = 0; k < 5; ++k)
        sendBytes(greedy, listFrame);
      const Clock::time_point asked = Clock::now();
      PVStructurePtr response = client->requestWithin(tagged(second, i), 10, false);
      const double took = since(asked);
      worst = took > worst ? took : worst;
      if (response && field(response, "sequence") == i)
        ++answered;
      else
        ++failed;
      ++i;
    }
  }
  const std::string frameTimeOut = host.waitFor("LANTRA_FRAME_TIMEOUT_S", 10);
  // On a loaded machine the loop above may not have queued enough: go on asking.
  // The line may have come before the one waited for above.
  std::string notReading =
      host.seen().find("peer is not reading") != std::string::npos ? "seen" : "";
  for (int burst = 0; burst < 200 && notReading.empty(); ++burst) {
    for (int k = 0; k < 20; ++k)
      sendBytes(greedy, listFrame);
    notReading = host.waitFor("peer is not reading", 0.1);
  }
  const Report after = report(host);
  // The first few refusals of one address are lines of their own, the rest one count a
  // second later.
  if (host.seen().find("more refusals not shown") == std::string::npos)
    host.waitFor("more refusals not shown", 5);
  const std::string refusedLines = host.seen();
  size_t refused = 0, fullLines = 0;
  for (size_t at = 0; (at = refusedLines.find("too many connections", at)) != std::string::npos;
       ++at)
    ++fullLines;
  refused = fullLines;
  const std::string more = "lantra: 127.0.0.1: ";
  for (size_t at = 0; (at = refusedLines.find(more, at)) != std::string::npos; ++at)
    refused += std::strtoul(refusedLines.c_str() + at + more.size(), nullptr, 10);
  EXPECT_LE(fullLines, 5u) << refusedLines;
  std::printf(
      "with %d idle, one slow and one never-reading peer: %ld requests answered in %.1f s, "
      "slowest %.3f s, %zu idle peers refused, slow peer %s, never-reading peer %s; host "
      "resident %ld -> %ld KiB\n",
      kIdle, answered, since(start), worst, refused, frameTimeOut.empty() ? "not closed" : "closed",
      notReading.empty() ? "not closed" : "closed", before.rssKiB, after.rssKiB);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 0);
  EXPECT_LE(worst, 5.0);
  EXPECT_NE(frameTimeOut, "") << "the byte-a-second peer was not closed";
  EXPECT_NE(notReading, "") << "the peer that never reads was not closed";
  // The client, the slow and the greedy peer hold three of the connections.
  EXPECT_EQ(refused, static_cast<size_t>(kIdle - (kMaxConnections - 3)));
  for (int fd : idle)
    if (fd >= 0)
      ::close(fd);
  ::close(slow);
  ::close(greedy);
  client->destroy();
  host.kill(SIGKILL);
}

TEST_F(LoadFaultTest, ExitWhileServingWithRequestsInFlightIsClean) {
  HostProcess host;
  ASSERT_GT(startHost(host), 0);
  const int kCalls = 8;
  std::vector<std::shared_ptr<EZChannelRPC>> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_shared<EZChannelRPC>(i % 2 ? "faultSlow" : "faultEcho"));
    ASSERT_TRUE(clients.back()->connect(30)) << clients.back()->getMessage();
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      while (!done && clients[i]->requestWithin(i % 2 ? delay(5000) : tagged(i, 0), 20, false))
        ;
    });
  }
  for (int i = 0; i < kCalls / 2; ++i)
    ASSERT_NE(host.waitFor("faultSlow: request", 30), "") << host.seen();
  host.send("exit");
  const Clock::time_point asked = Clock::now();
  const int status = host.finish(60);
  std::printf("host asked to exit with %d calls in flight: status %d after %.2f s\n", kCalls,
              status, since(asked));
  done = true;
  for (std::thread& caller : callers)
    caller.join();
  for (auto& client : clients)
    client->destroy();
  EXPECT_EQ(status, 0) << host.seen();
  EXPECT_EQ(host.seen().find("Sanitizer"), std::string::npos) << host.seen();
}

}  // namespace
