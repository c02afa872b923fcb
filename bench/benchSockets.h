// Small socket helpers the loopback benchmarks share: a free loopback port, a datagram port
// held for the run, and reads and writes that carry on until the whole buffer has gone. Blocking;
// any thread.
#ifndef VENDRAL_BENCHSOCKETS_H
#define VENDRAL_BENCHSOCKETS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace bench {

// A port of 127.0.0.1 that was free a moment ago, for sockets of type (SOCK_STREAM, ...).
inline int freePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A UDP port of every address that this process keeps bound, open to sharing, until it ends:
// the system gives it to no ephemeral socket meanwhile (a port only free when looked at could
// be taken by another program's), while hosts, which share their search port, still bind it.
// The socket is never read.
inline int reservedDatagramPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0)
      close(fd);
    return freePort(SOCK_DGRAM);
  }
  return ntohs(address.sin_port);
}

inline bool readAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t count = read(fd, at, size);
    if (count <= 0)
      return false;
    at += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// send without SIGPIPE, so that a peer that went away ends the write, not the process; on a
// pipe, which is no socket, a plain write.
inline bool writeAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t count = send(fd, at, size, MSG_NOSIGNAL);
    if (count < 0 && errno == ENOTSOCK)
      count = write(fd, at, size);
    if (count <= 0)
      return false;
    at += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace bench

#endif  // VENDRAL_BENCHSOCKETS_H
