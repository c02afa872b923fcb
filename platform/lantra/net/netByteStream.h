// ByteStream is what a connection's byte pipe reads from and writes to: a TCP socket (with or
// without the TLS engine) in the network, a stream the test drives by hand in the tests of the
// pipe. SocketStream is the network's own.
// Owner: the Connection holds its stream. Threads: writeNow on any thread, by the one writer the
// connection lets write at a time, with the stream open; everything else on the I/O thread.
// Completions are never called from inside the call that starts them.
#ifndef LANTRA_NETBYTESTREAM_H
#define LANTRA_NETBYTESTREAM_H

#include "netCommon.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

class ByteStream {
 public:
  typedef std::function<void(const asio::error_code&, std::size_t)> Done;
  typedef std::function<void(const asio::error_code&)> Ready;

  virtual ~ByteStream() = default;
  // Writes what the stream takes now, without waiting: the count taken (0 when it takes
  // nothing now), or -1 with *error set (an errno value) when the stream has failed.
  virtual std::ptrdiff_t writeNow(const std::uint8_t* data, std::size_t size, int* error) = 0;
  // Reads what comes next, at most size bytes; eof when the peer has closed.
  virtual void readSome(std::uint8_t* data, std::size_t size, Done done) = 0;
  // Writes all of data, or fails.
  virtual void writeAll(const std::uint8_t* data, std::size_t size, Done done) = 0;
  // ready is called once writeNow may take more, or with an error.
  virtual void whenWritable(Ready ready) = 0;
  // Ends this side's writing; the peer reads an end of stream.
  virtual void shutdownSend() = 0;
  // Ends the read and wait in progress (their completions get an error); the stream stays.
  virtual void cancel() = 0;
  virtual void close() = 0;
};

// A TCP socket, read and written through the TLS engine once the connection has one.
class SocketStream : public ByteStream {
 public:
  SocketStream(tcp::socket& socket, const std::unique_ptr<TlsStream>& tls)
      : socket_(socket), tls_(tls) {}

  std::ptrdiff_t writeNow(const std::uint8_t* data, std::size_t size, int* error) override {
    for (;;) {
      const ssize_t count =
          ::send(socket_.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count > 0)
        return count;
      if (count < 0 && errno == EINTR)
        continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
      *error = count < 0 ? errno : EPIPE;
      return -1;
    }
  }
  void readSome(std::uint8_t* data, std::size_t size, Done done) override {
    if (tls_)
      tls_->async_read_some(asio::buffer(data, size), std::move(done));
    else
      socket_.async_read_some(asio::buffer(data, size), std::move(done));
  }
  void writeAll(const std::uint8_t* data, std::size_t size, Done done) override {
    if (tls_)
      asio::async_write(*tls_, asio::buffer(data, size), std::move(done));
    else
      asio::async_write(socket_, asio::buffer(data, size), std::move(done));
  }
  void whenWritable(Ready ready) override {
    socket_.async_wait(tcp::socket::wait_write, std::move(ready));
  }
  void shutdownSend() override {
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void cancel() override {
    asio::error_code ignored;
    socket_.cancel(ignored);
  }
  void close() override {
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket& socket_;
  const std::unique_ptr<TlsStream>& tls_;  // the connection's; null until its handshake
};

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETBYTESTREAM_H
