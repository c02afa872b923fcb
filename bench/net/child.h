// The two kinds of process netBench starts for each line of its table, each a run of the same
// program: a server, and a client process whose threads call the server. Both take their
// commands on standard input and answer on descriptor kReplyFd, one line each; both end when
// their input ends. Only the process's main thread reads commands.
#ifndef VENDRAL_BENCH_NET_CHILD_H
#define VENDRAL_BENCH_NET_CHILD_H

#include <string>

#include "peer.h"

namespace netbench {

const int kReplyFd = 3;

// Serves, answers "address HOST:PORT" (or "failed"), and waits for the end of its input.
[[noreturn]] void runServer(const Peer& peer);

// Answers commands until its input ends:
//   prepare BYTES CLIENTS  makes CLIENTS client threads, each connected and warmed up,
//                          answers "ready" (or "failed")
//   go SECONDS             the threads call for SECONDS, answers "stopped" as soon as the
//                          last has finished; as often as wanted
//   finish                 closes the clients and answers "result CALLS WALL_SECONDS
//                          P50_SECONDS" over all rounds (CALLS 0 when a call failed)
[[noreturn]] void runClient(const Peer& peer, const std::string& address);

}  // namespace netbench

#endif  // VENDRAL_BENCH_NET_CHILD_H
