// The peers netBench measures side by side: how each serves on 127.0.0.1 in a server process
// of its own, and how one client of it is made in the client process. Every peer answers the
// same request, 64 bytes whose first four give the size of the answer wanted (little-endian),
// with an answer of that size. A peer's serve runs once, on the server process's main thread;
// connect runs on each client thread, and the round trip it returns is called on that thread.
#ifndef VENDRAL_BENCH_NET_PEER_H
#define VENDRAL_BENCH_NET_PEER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace netbench {

// One call: sends the request and waits for its answer; the answer's size, 0 on failure.
typedef std::function<std::size_t()> RoundTrip;

struct Peer {
  std::string key;    // its name on the command line and between the processes
  std::string title;  // its name in the table
  // Starts serving (on threads of its own where it has them) and returns host:port.
  std::function<std::string()> serve;
  // One client of the server at address, connected, asking for answers of answerBytes.
  std::function<RoundTrip(const std::string& address, std::size_t answerBytes)> connect;
};

const std::size_t kRequestBytes = 64;

inline std::vector<char> makeRequest(std::size_t answerBytes) {
  std::vector<char> request(kRequestBytes, 7);
  const std::uint32_t size = static_cast<std::uint32_t>(answerBytes);
  for (int i = 0; i < 4; ++i)
    request[i] = static_cast<char>(size >> (8 * i));
  return request;
}

// The answer size a request asks for; 0 for a request too short to say.
inline std::size_t answerBytesOf(const void* request, std::size_t size) {
  if (size < 4)
    return 0;
  const unsigned char* bytes = static_cast<const unsigned char*>(request);
  return std::size_t(bytes[0]) | std::size_t(bytes[1]) << 8 | std::size_t(bytes[2]) << 16 |
         std::size_t(bytes[3]) << 24;
}

// Servers refuse (close or fail) a request for more than this.
const std::size_t kMaxAnswerBytes = 1 << 20;

inline std::string listenAddress(int port) {
  return "127.0.0.1:" + std::to_string(port);
}
inline int portOf(const std::string& address) {
  return std::atoi(address.substr(address.rfind(':') + 1).c_str());
}

// The peers this build has; each file adds its own.
Peer rawPeer();
Peer vendralPeer();
#ifdef NETBENCH_WITH_ZMQ
Peer zmqReqPeer();
Peer zmqDealerPeer();
#endif
#ifdef NETBENCH_WITH_GRPC
Peer grpcPeer();
#endif

}  // namespace netbench

#endif  // VENDRAL_BENCH_NET_PEER_H
