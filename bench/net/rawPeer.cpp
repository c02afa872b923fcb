// Raw TCP, the reference: a thread per connection, each request a 4-byte length and its bytes,
// answered the same way. TCP_NODELAY on both ends, blocking calls.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "benchSockets.h"
#include "peer.h"

namespace netbench {

namespace {

using bench::readAll;
using bench::writeAll;

// Supplies both halves of a loopback TCP benchmark, which rawPeer hands out as a pair. serve
// listens and returns its address at once, while a detached thread accepts and gives each
// connection its own serveConnection thread. connect builds its request frame once and returns a
// callable that sends it and waits for the answer. Both ends copy the length prefix in host byte
// order, so they must run on machines of the same endianness.
void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Each answer leaves in one write, its length in front, as each request comes in one.
void serveConnection(int fd) {
  std::vector<char> request;
  std::vector<char> frame(4 + kMaxAnswerBytes, 7);
  std::uint32_t size;
  // The size is checked before the resize, so an oversized prefix ends the connection instead of
  // allocating. A closed peer ends the loop too.
  while (readAll(fd, &size, sizeof size) && size <= kMaxAnswerBytes) {
    request.resize(size);
    if (!readAll(fd, request.data(), size))
      break;
    std::uint32_t answerSize = static_cast<std::uint32_t>(answerBytesOf(request.data(), size));
    if (answerSize > kMaxAnswerBytes)
      break;
    // Only the prefix changes between answers: for 100 bytes, 104 leave the same buffer.
    std::memcpy(frame.data(), &answerSize, 4);
    if (!writeAll(fd, frame.data(), 4 + answerSize))
      break;
  }
  close(fd);
}

std::string serve() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into address for the
  // return below.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::string();
  std::thread([listener] {
    int fd;
    while ((fd = accept(listener, nullptr, nullptr)) >= 0) {
      noDelay(fd);
      std::thread(serveConnection, fd).detach();
    }
  }).detach();
  return listenAddress(ntohs(address.sin_port));
}

RoundTrip connect(const std::string& where, std::size_t answerBytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(portOf(where)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return RoundTrip();
  }
  noDelay(fd);
  // Copies of the returned lambda share this descriptor, and the last one to go closes it.
  auto connection = std::shared_ptr<int>(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  const std::vector<char> request = makeRequest(answerBytes);
  const std::uint32_t requestSize = static_cast<std::uint32_t>(request.size());
  auto frame = std::make_shared<std::vector<char>>(4 + request.size());
  std::memcpy(frame->data(), &requestSize, 4);
  std::memcpy(frame->data() + 4, request.data(), request.size());
  auto answer = std::make_shared<std::vector<char>>(kMaxAnswerBytes);
  return [connection, frame, answer]() -> std::size_t {
    std::uint32_t length;
    // The announced length must fit the answer buffer before the body is read; 0 reports a failed
    // round trip.
    if (!writeAll(*connection, frame->data(), frame->size()) ||
        !readAll(*connection, &length, sizeof length) || length > answer->size() ||
        !readAll(*connection, answer->data(), length))
      return 0;
    return length;
  };
}

}  // namespace

Peer rawPeer() {
  return {"raw", "raw TCP", serve, connect};
}

}  // namespace netbench
