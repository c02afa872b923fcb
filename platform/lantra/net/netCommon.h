// What the network's files share: the Asio names, the limits that are fixed in code, a few
// small helpers, the counters, and the names of the types the files hand each other.
// Owner: nothing is owned here. Threads: the helpers are pure and may be called on any thread.
#ifndef LANTRA_NETCOMMON_H
#define LANTRA_NETCOMMON_H

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include "lantra/network.h"
#include "morvel/createRequest.h"
#include "morvel/escape.h"
#include "netConfig.h"
#include "netQueueBytes.h"
#include "netWire.h"
#include "transport.h"

namespace tarvic {
namespace lantra {
// Hidden: the network's types are the library's own, not symbols liblantra exports.
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

using asio::ip::tcp;
using asio::ip::udp;
typedef std::chrono::steady_clock Clock;
typedef std::vector<std::uint8_t> Bytes;

// How long a search waits for its answers before it is forgotten.
const double kSearchLifetime = 10.0;
// How long a search over TCP that no server context has settled holds back the answers to
// later search and list frames of its connection.
const double kSearchHold = 1.0;
// The longest the exit waits for the directory to revoke this host's lease; a host that
// cannot, loses its names when the lease ends.
const double kDirectoryRevokeSeconds = 0.5;
// Remote client contexts one connection may stand for.
const std::size_t kMaxClientsPerConnection = 1024;
// Channels refused on one connection that are remembered by name.
const std::size_t kMaxRefusedChannels = 1024;
const std::size_t kReadChunk = 64 * 1024;
// What a queue may hold of hello and heart-beats before a frame without the queue limits
// counting it: a frame within LANTRA_MAX_FRAME_BYTES always goes behind those.
const std::size_t kControlSlack = 1024;
// A caller that writes takes what others queued behind its frame at most this many times
// before it leaves the rest to the I/O side: it returns to its own work within a bound.
const int kWriterRounds = 4;
// A drained queue keeps its buffer up to this size; a larger one goes back to the system.
const std::size_t kKeepQueueBytes = 256 * 1024;
// Searches from other processes being asked of the in-process servers, at most: a flood of
// names nobody serves then costs no more than this, the oldest being forgotten first.
const std::size_t kMaxQueries = 4096;
const std::size_t kMaxQueryBytes = 1 << 20;
// New searches from other processes asked of the in-process servers in one second, at most;
// past it search datagrams are dropped, so that the servers' queues cannot grow with them.
const std::size_t kQueriesPerSecond = 20000;
// Names searched for by datagram and not yet answered, at most; more wait until answers
// come or a second has passed since they were sent, so that a storm of searches slows
// itself down instead of feeding on itself.
const std::size_t kMaxUnansweredNames = 2048;
// Source addresses whose searches are counted in one second, at most; searches from more
// are dropped until the second is over.
const std::size_t kMaxSearchSources = 65536;
// A closing connection's last frames get this long to leave, and the peer's input this long
// after them to end, before the socket is closed anyway.
const std::chrono::milliseconds kCloseWriteWait(1000);
const std::chrono::milliseconds kCloseDrainWait(200);

inline void logLine(const std::string& text) {
  std::fprintf(stderr, "lantra: %s\n", text.c_str());
}

// The first bytes of a TLS handshake record (type 22, version 3.x), which a frame header
// cannot be: its fifth byte would have to be the protocol's version.
inline bool isTlsRecord(const std::uint8_t* header) {
  return header[0] == 22 && header[1] == 3 && header[2] <= 4 && header[4] != wire::kVersion;
}

inline double secondsSince(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

inline std::string endpointText(const asio::ip::address& address, int port) {
  if (address.is_v6())
    return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

inline bool isClientToServer(Message::Kind kind) {
  switch (kind) {
    case Message::createChannel:
    case Message::createRPC:
    case Message::request:
    case Message::destroyChannel:
    case Message::destroyRequest:
    case Message::peerGone:
      return true;
    default:
      return false;
  }
}

inline bool isServerToClient(Message::Kind kind) {
  switch (kind) {
    case Message::channelCreated:
    case Message::channelNotCreated:
    case Message::rpcConnected:
    case Message::response:
    case Message::disconnect:
    case Message::requesterMessage:
    case Message::peerGone:
      return true;
    default:
      return false;
  }
}

struct Counters {
  std::atomic<std::uint64_t> connectionsOpen{0};
  std::atomic<std::uint64_t> connectionsAccepted{0};
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint64_t> bytesOut{0};
  std::atomic<std::uint64_t> framesRefused{0};
  std::atomic<std::uint64_t> peersRefused{0};
  std::atomic<std::uint64_t> searchesLimited{0};
  std::atomic<std::uint64_t> namesServedElsewhere{0};
};

class Connection;
typedef std::shared_ptr<Connection> ConnectionPtr;
typedef asio::ssl::stream<tcp::socket&> TlsStream;

// A peer's text in a log line: control characters shown as escapes, so that a name stays on
// its one line.
inline std::string printable(const std::string& text) {
  return morvel::escapeControl(text);
}

// Set by setServedNamesSource; read by the directory and the searches for this host's names.
extern std::atomic<ServedNames> servedNamesSource;

// Where a search answer goes: host (numeric), port, the server context's id there, and
// whether the directory named that host.
typedef std::function<void(const std::string& host, int port, Address serverId, FoundBy by)>
    SearchAnswer;

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETCOMMON_H
