// The network's settings, read from the environment once, on first use, and then constant.
// Every setting, its default and its meaning is listed in docs/network.md; the help texts
// take theirs from networkSettings() (lantra/network.h), whose defaults are the ones below.
// Threads: netConfig() from any thread; the parse helpers keep no state.
#ifndef LANTRA_NETCONFIG_H
#define LANTRA_NETCONFIG_H

#include <cstddef>
#include <string>
#include <vector>

namespace tarvic {
namespace lantra {

struct HostPort {
  std::string host;  // as written, without the brackets of an IPv6 address
  int port = 0;
};

// The defaults written once: the parser starts from them and the settings table shows them.
constexpr int kDefaultServerPort = 7311;  // TCP, where a host listens
constexpr int kDefaultSearchPort = 7312;  // UDP, where search datagrams go
constexpr const char* kDefaultServerAddress = "127.0.0.1";
constexpr const char* kDefaultSearchAddresses = "127.255.255.255";
constexpr std::size_t kMinServerThreads = 2;  // the default is the cores, never fewer
constexpr double kDefaultHeartbeatSeconds = 5;
constexpr double kDefaultFrameTimeoutSeconds = 10;
constexpr std::size_t kDefaultMaxFrameBytes = 16u << 20;
constexpr std::size_t kDefaultMaxNesting = 64;
constexpr std::size_t kDefaultMaxNameBytes = 255;
constexpr std::size_t kDefaultMaxRequestBytes = 65536;
constexpr std::size_t kDefaultMaxConnections = 1024;
constexpr std::size_t kDefaultMaxChannels = 4096;
constexpr std::size_t kDefaultMaxPendingRequests = 4096;
constexpr std::size_t kDefaultMaxQueuedBytes = 64u << 20;
constexpr std::size_t kDefaultMaxQueuedTotalBytes = 256u << 20;
constexpr std::size_t kDefaultMaxRefusals = 100;
constexpr std::size_t kDefaultSearchAnswersPerSecond = 1000;
constexpr std::size_t kDefaultSearchBufferBytes = 1u << 20;
constexpr std::size_t kDefaultClientWatchMicros = 200;
constexpr std::size_t kMaxClientWatchMicros = 10000;

// Seconds in their shortest form, as the lines that name them show them ("5", never
// "5.000000").
std::string secondsText(double seconds);

struct NetConfig {
  bool enabled = true;  // LANTRA_NETWORK (off: no port, no datagrams)
  // LANTRA_SERVER_THREADS: the threads that run requests from the network; 0 until read,
  // then the number of cores unless set (never below 2).
  std::size_t serverThreads = 0;
  std::string serverAddress;            // LANTRA_SERVER_ADDRESS
  bool serverAddressSet = false;        // given, so that a failed bind names it
  int serverPort = kDefaultServerPort;  // LANTRA_SERVER_PORT (0: a free port)
  bool serverPortSet = false;           // given, so that a taken port is an error
  // An explicit LANTRA_SERVER_PORT or LANTRA_SERVER_ADDRESS that cannot be used: the host does
  // not listen (never on the default instead), and this is its one error line.
  std::string listenProblem;
  std::vector<HostPort> servers;             // LANTRA_SERVERS
  std::vector<std::string> searchAddresses;  // LANTRA_SEARCH_ADDRESSES
  int searchPort = kDefaultSearchPort;       // LANTRA_SEARCH_PORT
  // LANTRA_HEARTBEAT_S, and as written, for the lines that name it.
  double heartbeatSeconds = kDefaultHeartbeatSeconds;
  std::string heartbeatText = secondsText(kDefaultHeartbeatSeconds);
  // LANTRA_MAX_FRAME_BYTES, header included; LANTRA_MAX_NESTING, the top structure is 1;
  // LANTRA_MAX_NAME_BYTES; LANTRA_MAX_REQUEST_BYTES.
  std::size_t maxFrameBytes = kDefaultMaxFrameBytes;
  std::size_t maxNesting = kDefaultMaxNesting;
  std::size_t maxNameBytes = kDefaultMaxNameBytes;
  std::size_t maxRequestBytes = kDefaultMaxRequestBytes;
  // LANTRA_MAX_CONNECTIONS (accepted at once), LANTRA_MAX_CHANNELS, LANTRA_MAX_PENDING_REQUESTS.
  std::size_t maxConnections = kDefaultMaxConnections;
  std::size_t maxChannelsPerConnection = kDefaultMaxChannels;
  std::size_t maxPendingPerConnection = kDefaultMaxPendingRequests;
  // LANTRA_FRAME_TIMEOUT_S, and as written.
  double frameTimeoutSeconds = kDefaultFrameTimeoutSeconds;
  std::string frameTimeoutText = secondsText(kDefaultFrameTimeoutSeconds);
  // LANTRA_MAX_QUEUED_BYTES: bytes waiting to be written to one peer; a peer that lets more
  // pile up is not reading and is closed. One frame always fits into an empty queue.
  std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes;
  // LANTRA_MAX_QUEUED_TOTAL_BYTES: the same for all connections together; a frame that would
  // pass it is refused, and the connection it was for is closed as one that does not read.
  std::size_t maxQueuedTotalBytes = kDefaultMaxQueuedTotalBytes;
  // LANTRA_MAX_REFUSALS: frames refused in a row on one connection before it is closed.
  std::size_t maxRefusals = kDefaultMaxRefusals;
  // LANTRA_SEARCH_ANSWERS_PER_SECOND: search datagrams one source address has answered in
  // one second, at most; past it they are dropped (and counted).
  std::size_t searchAnswersPerSecond = kDefaultSearchAnswersPerSecond;
  // LANTRA_SEARCH_BUFFER_BYTES: the receive buffer the search sockets ask for, so that a
  // burst of searches or answers is not dropped by the kernel.
  std::size_t searchBufferBytes = kDefaultSearchBufferBytes;
  // LANTRA_CLIENT_WATCH_US: how long a caller whose answers come quickly may watch for its
  // answer before it sleeps; 0 never.
  std::size_t clientWatchMicros = kDefaultClientWatchMicros;
  std::string accessFile;        // LANTRA_ACCESS_FILE
  bool accessFileSet = false;    // set, even empty: the rules must be read
  bool tls = false;              // LANTRA_TLS: TCP connections speak TLS only
  std::string tlsCert;           // LANTRA_TLS_CERT, this process's own
  std::string tlsKey;            // LANTRA_TLS_KEY, its private key
  std::string tlsCa;             // LANTRA_TLS_CA, the certificates trusted
  bool tlsVerifyClient = false;  // LANTRA_TLS_VERIFY_CLIENT: mutual TLS
  std::string tlsServerName;     // LANTRA_TLS_SERVER_NAME, else the address
  // LANTRA_DIRECTORY_LOOPBACK: a host listening on loopback registers its names in the
  // directory all the same (hosts and clients on one machine); the directory's other
  // settings are read where it starts.
  bool directoryLoopback = false;
  // One line per setting that could not be read (the default is then used).
  std::vector<std::string> problems;
};

// The process's settings.
const NetConfig& netConfig();

// Reads the settings from getEnv (a getenv-like function), for tests.
NetConfig readNetConfig(const char* (*getEnv)(const char*));

// "host:port", "[v6]:port"; throws std::invalid_argument naming the text.
HostPort parseHostPort(const std::string& text);
// Blank-separated words.
std::vector<std::string> splitWords(const std::string& text);

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETCONFIG_H
