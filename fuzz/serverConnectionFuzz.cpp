// Fuzz target of the server's handling of a whole connection. The process serves the "echo"
// service on a free loopback port; each input is sent down a new TCP connection as a peer
// would send it (after a proper hello when the first byte is odd), the sending side is then
// closed, and everything the server answers is read until it closes too. The server must
// answer only well-formed frames, close the connection, let go of everything the connection
// made, and keep its network loop running for every other client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fuzzCheck.h"
#include "lantra/network.h"
#include "netWire.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"

namespace {

using namespace tarvic;

class Echo : public vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const lantra::ChannelRPCRequester::shared_pointer& requester,
               const morvel::PVStructurePtr& argument) override {
    requester->requestDone(morvel::Status::Ok, argument);
  }
};

int serverPort = 0;

void startServing() {
  // A free port on loopback, and search sockets nobody else's tests use.
  setenv("LANTRA_SERVER_ADDRESS", "127.0.0.1", 1);
  setenv("LANTRA_SERVER_PORT", "0", 1);
  setenv("LANTRA_SEARCH_PORT", "0", 1);
  setenv("LANTRA_HEARTBEAT_S", "5", 1);
  static auto echo = std::make_shared<vendral::ServiceChannelRPC>("echo", std::make_shared<Echo>());
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
  for (int i = 0; i < 500 && serverPort == 0; ++i) {
    serverPort = lantra::getListenAddress().port;
    if (serverPort == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FUZZ_CHECK(serverPort != 0);
}

bool sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0)
      return false;  // the server has closed: it may refuse a peer at any point
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Reads until the server closes; false when it keeps the connection open for 10 s.
bool readToEnd(int fd, std::vector<uint8_t>& received) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint8_t buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd in = {fd, POLLIN, 0};
    if (::poll(&in, 1, 100) <= 0)
      continue;
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0)
      return true;  // closed, or reset after refusing the peer
    received.insert(received.end(), buffer, buffer + count);
  }
  return false;
}

// Connects to the server; a reset on close keeps the many short connections of a run from
// filling the machine's ports with closed ones waiting out their time.
int connectToServer() {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(serverPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct linger reset = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return fd;
    const int error = errno;
    ::close(fd);
    std::fprintf(stderr, "connect: %s\n", std::strerror(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FUZZ_CHECK(!"the server accepts connections");
  return -1;
}

void checkAnswers(const std::vector<uint8_t>& bytes) {
  lantra::wire::Limits limits;
  size_t position = 0;
  bool first = true;
  while (bytes.size() - position >= lantra::wire::kHeaderBytes) {
    const size_t size = lantra::wire::frameSize(bytes.data() + position, limits);
    if (size > bytes.size() - position)
      break;  // cut by a reset
    lantra::wire::Frame frame = lantra::wire::decodeFrame(bytes.data() + position, size, limits);
    FUZZ_CHECK(!first || frame.kind == lantra::wire::hello);
    first = false;
    position += size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (serverPort == 0)
    startServing();
  if (size == 0)
    return 0;
  const uint64_t openBefore = lantra::getNetworkCounters().connectionsOpen;

  int fd = connectToServer();

  if (data[0] & 1) {
    lantra::wire::Hello hello;
    hello.heartbeatMs = 5000;
    hello.software = "serverConnectionFuzz";
    const std::vector<uint8_t> frame = lantra::wire::encodeHello(hello);
    sendAll(fd, frame.data(), frame.size());
  }
  sendAll(fd, data + 1, size - 1);
  ::shutdown(fd, SHUT_WR);
  std::vector<uint8_t> received;
  FUZZ_CHECK(readToEnd(fd, received));
  ::close(fd);
  checkAnswers(received);

  // The connection and everything it made are let go of soon after it closes.
  bool released = false;
  for (int i = 0; i < 1000 && !released; ++i) {
    released = lantra::getNetworkCounters().connectionsOpen <= openBefore;
    if (!released)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FUZZ_CHECK(released);
  FUZZ_CHECK(lantra::pingNetworkLoop(10));
  return 0;
}
