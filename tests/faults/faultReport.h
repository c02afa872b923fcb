// The figures of the fault plug-in's `faultReport` line, asked of a host and read back; shared
// by the fault tests and faultBench. Threads: the caller's, one host at a time.
#ifndef VENDRAL_FAULTREPORT_H
#define VENDRAL_FAULTREPORT_H

#include <cstdio>
#include <string>

#include "hostProcess.h"

namespace nettest {

struct FaultReport {
  long fds = -1, threads = -1, rssKiB = -1, connections = -1, pending = -1;
  bool read = false;  // the host answered with a whole line
};

// Sends `faultReport` and reads the answer, waiting up to 30 s.
inline FaultReport askFaultReport(HostProcess& host) {
  host.send("faultReport");
  const std::string line = host.waitFor("faultReport fds=", 30);
  FaultReport r;
  r.read = std::sscanf(line.c_str(),
                       "faultReport fds=%ld threads=%ld rssKiB=%ld connections=%ld pending=%ld",
                       &r.fds, &r.threads, &r.rssKiB, &r.connections, &r.pending) == 5;
  return r;
}

}  // namespace nettest

#endif  // VENDRAL_FAULTREPORT_H
