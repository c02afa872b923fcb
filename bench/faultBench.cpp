// A host's memory when its clients die mid-request: each round starts 8 client processes
// that call a slow service on a dravsh host and kills them while their requests are held.
// The reference round, in the same run, lets 8 clients finish their calls and exit. Prints
// the host's resident memory, descriptors and threads after every round and the growth per
// round of both kinds, with their ratio. A host that keeps something of each dead client
// grows here round after round.
//
// Usage: faultBench [--rounds N]   (default 20)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "faultReport.h"
#include "hostProcess.h"

namespace {

using nettest::HostProcess;

typedef nettest::FaultReport Report;

Report report(HostProcess& host) {
  const Report r = nettest::askFaultReport(host);
  if (!r.read) {
    std::fprintf(stderr, "faultBench: no report from the host:\n%s\n", host.seen().c_str());
    std::exit(1);
  }
  return r;
}

// Waits until the host holds no request and no connection of the round's clients.
Report settled(HostProcess& host) {
  Report r = report(host);
  for (int i = 0; i < 300 && (r.connections != 0 || r.pending != 0); ++i) {
    usleep(100000);
    r = report(host);
  }
  return r;
}

// killed: the clients die while the host holds their requests; otherwise they are answered.
bool runRound(HostProcess& host, bool killed, int clients) {
  std::vector<std::unique_ptr<HostProcess>> running;
  for (int i = 0; i < clients; ++i) {
    running.emplace_back(new HostProcess);
    if (!running.back()->start(FAULT_CLIENT_PROGRAM, {"faultSlow", killed ? "400" : "1"}))
      return false;
  }
  for (auto& client : running)
    if (client->waitFor("sent", 30).empty())
      return false;
  if (killed) {
    for (int i = 0; i < clients; ++i)
      if (host.waitFor("faultSlow: request", 30).empty())
        return false;
    for (auto& client : running)
      client->kill(SIGKILL);
  } else {
    for (auto& client : running)
      if (client->finish(30) != 0)
        return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: faultBench [--rounds N]\n");
      return 2;
    }
  }
  const int kClients = 8;
  nettest::useOwnPorts(1.0);
  HostProcess host;
  if (!host.start(DRAVSH_PROGRAM, {}, {})) {
    std::fprintf(stderr, "faultBench: the host did not start\n");
    return 1;
  }
  host.send(std::string("load ") + FAULT_SERVICES_PLUGIN + "\nstartPVServiceChannel");
  if (host.waitListening() <= 0) {
    std::fprintf(stderr, "faultBench: the host did not listen:\n%s\n", host.seen().c_str());
    return 1;
  }
  // One round of each first, so that what stays for good is there before the figures.
  if (!runRound(host, false, kClients) || !runRound(host, true, kClients)) {
    std::fprintf(stderr, "faultBench: a first round failed:\n%s\n", host.seen().c_str());
    return 1;
  }
  double growth[2] = {0, 0};
  const char* names[2] = {"answered", "killed"};
  for (int kind = 0; kind < 2; ++kind) {
    const Report start = settled(host);
    Report last = start;
    for (int r = 1; r <= rounds; ++r) {
      if (!runRound(host, kind == 1, kClients)) {
        std::fprintf(stderr, "faultBench: round %d failed:\n%s\n", r, host.seen().c_str());
        return 1;
      }
      last = settled(host);
      std::printf("%-8s round %2d: resident %ld KiB, descriptors %ld, threads %ld, left %ld/%ld\n",
                  names[kind], r, last.rssKiB, last.fds, last.threads, last.connections,
                  last.pending);
    }
    growth[kind] = static_cast<double>(last.rssKiB - start.rssKiB) / rounds;
  }
  std::printf("resident growth per round of %d clients: answered %.1f KiB, killed %.1f KiB",
              kClients, growth[0], growth[1]);
  if (growth[0] > 0)
    std::printf(" (ratio %.2f)", growth[1] / growth[0]);
  std::printf("\n");
  host.send("exit");
  return host.finish() == 0 ? 0 : 1;
}
