// A TCP connection, accepted (host side) or opened (client side): the byte pipe (its read,
// its write queue, its flush and its timers, over a ByteStream that tests may drive by hand),
// and the relays that stand on the hub for what talks through it: RemoteClientPort for a
// remote client context, ProxyPort for a remote server context, SearcherPort for the
// network's own searches of in-process servers.
// Owner: the Network's tables and the connection's pending handlers hold it; hub endpoints
// hold it weakly. Threads: see each member; writeMutex_ and seenMutex_ are leaves.
#ifndef LANTRA_NETCONNECTION_H
#define LANTRA_NETCONNECTION_H

#include "netByteStream.h"
#include "netNetwork.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Network& network, bool accepted, std::string peer)
      : network_(network),
        accepted_(accepted),
        tls_(network.config.tls),
        peer_(std::move(peer)),
        socket_(network.io),
        pipe_(new SocketStream(socket_, stream_)),
        timer_(network.io) {}
  // A connection on a stream that is open already (the tests' streams, which they drive).
  Connection(Network& network, bool accepted, std::string peer, std::unique_ptr<ByteStream> pipe)
      : network_(network),
        accepted_(accepted),
        tls_(false),
        peer_(std::move(peer)),
        socket_(network.io),
        pipe_(std::move(pipe)),
        timer_(network.io) {}

  // I/O thread: an accepted socket starts with the hello and reads.
  void startAccepted(tcp::socket socket);
  // I/O thread: opens the connection; frames queued meanwhile go once it is up.
  void startConnect(const tcp::endpoint& endpoint);
  // I/O thread: the stream is open already; as startAccepted or a connect that succeeded.
  void startOpen();
  // I/O thread.
  void close(const std::string& reason);
  bool isClosed() const { return closedIo_; }
  Address proxyFor(Address serverId);
  const std::string& peer() const { return peer_; }

  // Any thread: from the hub endpoints standing for a remote client (server side) or a
  // remote server context (client side).
  void fromServerContext(Address remoteClient, const Message& message);
  void fromClientContext(Address remoteServer, Address proxy, const Message& message);
  // Any thread. False once closed.
  bool queueFrame(Bytes frame);
  // Any thread: tells the peer that the context at gone, of this process, has gone.
  void queuePeerGone(Address gone);

 private:
  void sendHello();
  // I/O thread: the connection is up (after the handshake with TLS); frames may go.
  void serve();
  void connected();
  void startServerHandshake();
  void startClientHandshake(const asio::ip::address& address);
  // Host side: one line for a peer refused before it was served.
  void refusePeer(const std::string& reason, bool tellPlain);
  // Client side: the caller learns why, the log hears it once until the host is reached.
  void clientTlsFailed(const std::string& reason);
  void flushTls();
  void read();
  void onRead(std::size_t count);
  void handleFrame(const wire::Frame& frame);
  void onHello(const wire::Frame& frame);
  // Server side: search and list frames are answered in the order they came.
  void onSearch(const wire::Frame& frame);
  void onList(const wire::Frame& frame);
  void searchSettled(std::uint32_t token, Bytes reply);
  void sendSettledAnswers();
  void onMessageFromClient(const wire::Frame& frame);
  // Server side: true when message was for a channel this connection refused, and has been
  // answered.
  bool refusedHere(Address server, const Message& message);
  void rememberRefused(Address client, std::uint32_t channelId, const std::string& name);
  void onMessageFromServer(const wire::Frame& frame);
  // Server side: false, with the client answered and one line logged, when the access rules
  // refuse it this channel.
  bool admitChannel(Address server, Address client, const Message& message);
  void refuse(const wire::WireError& error);
  // A frame of the peer's refused: counted, and line logged unless the peer has had its few.
  // An access denial is not a bad frame: it is not counted as one (framesRefused).
  void noteRefusal(const std::string& line, bool badFrame = true);
  void flush();
  // REQUIRES: lock holds writeMutex_, the write side is free; released and taken again.
  void writeAsCaller(Bytes frame, std::unique_lock<std::mutex>& lock);
  void startTimer();
  void tick();
  void failWrite(int error);
  void drainAndClose(const std::shared_ptr<Bytes>& rest);
  void closeAfter(std::chrono::milliseconds wait);
  void dropInput(const std::shared_ptr<Bytes>& scratch);
  // Brings the network's total of queued bytes up to date with this connection's queue.
  // REQUIRES: writeMutex_ held.
  void recount();
  // Forget the requests, and channels, of a request object, a channel (requestId 0 and
  // allRequests) or a client (channelId 0 and allChannels) that has gone.
  // REQUIRES: writeMutex_ held.
  void dropPending(Address client, std::uint32_t channelId, std::uint32_t requestId,
                   bool allRequests, bool allChannels);

  Network& network_;
  const bool accepted_;
  const bool tls_;
  const std::string peer_;
  tcp::socket socket_;  // connecting and the TLS handshakes; the pipe reads and writes
  std::unique_ptr<TlsStream> stream_;  // with TLS, from the handshake on; I/O thread only
  // Written under writeMutex_ while ready_; everything else on the I/O thread.
  const std::unique_ptr<ByteStream> pipe_;
  asio::steady_timer timer_;

  // I/O thread only.
  bool handshaking_ = false;
  Clock::time_point handshakeSince_;
  std::string refusedName_;  // the subject of a client certificate that failed the check
  QueueBytes writing_;       // with TLS: the bytes of the write in flight
  std::size_t refusalsInRow_ = 0;
  std::uint64_t refusedFrames_ = 0;
  Bytes buffer_;
  std::size_t have_ = 0;
  bool helloSeen_ = false;
  bool closedIo_ = false;
  double sendInterval_ = 0;
  Clock::time_point lastReceive_ = Clock::now();
  Clock::time_point partialSince_;
  bool partial_ = false;
  std::string certificateName_;  // the peer certificate's common name; empty on plain TCP
  // Server side: remote client context -> its stand-in on this hub.
  std::map<Address, Address> remoteClients_;
  // Client side: remote server context -> its proxy on this hub.
  std::map<Address, Address> proxies_;
  // Server side: answers to search and list frames, in the order those came. A search stays
  // unsettled until a server context has the name, none has it, or kSearchHold has passed;
  // what comes after it waits. A reply that comes later than that goes out when it comes.
  struct OrderedAnswer {
    std::uint32_t token;
    bool settled;
    Bytes frame;  // empty: nothing to send (not found)
    Clock::time_point since;
  };
  std::deque<OrderedAnswer> answers_;
  std::uint32_t nextAnswer_ = 0;
  std::unique_ptr<asio::steady_timer> answerTimer_;
  // Server side: channels this connection refused to create (access rules, channel limit, a
  // frame it could not read), by name, until the client creates or destroys that channel id
  // again. What comes for them is refused here, as a server context refuses what comes for a
  // channel it could not create. At most kMaxRefusedChannels.
  std::map<std::pair<Address, std::uint32_t>, std::string> refusedChannels_;
  // Client side: what the host said in its last error frame; the requests still out end
  // with it when the host then closes the connection.
  std::string hostSaid_;

  std::mutex writeMutex_;
  // Guarded by writeMutex_.
  bool ready_ = false;  // pipe_ is open and may be written
  bool closed_ = false;
  bool flushing_ = false;  // the I/O side writes the queue
  bool writer_ = false;    // a caller writes, with writeMutex_ released (writeAsCaller)
  bool closing_ = false;   // close waits for the writer: it takes nothing more
  std::condition_variable writerGone_;
  bool overfull_ = false;  // closing because the peer does not read
  QueueBytes pending_;
  std::size_t pendingSent_ = 0;
  std::size_t writingBytes_ = 0;  // with TLS: writing_'s size while its write is in flight
  std::size_t takenBytes_ = 0;    // frames of others a caller writes now
  QueueBytes takenSpare_;         // the writer's buffer for those, kept between writes
  std::size_t counted_ = 0;       // this connection's part of the network's queuedTotal
  Clock::time_point lastSend_ = Clock::now();
  std::set<Address> serversSeen_;  // server side: local contexts addressed through here
  std::set<std::pair<Address, std::uint32_t>> channels_;  // server side: open or pending
  // Server side: requests not yet answered, by client, channel and request object.
  std::map<std::tuple<Address, std::uint32_t, std::uint32_t>, std::size_t> unanswered_;
  std::size_t pendingRequests_ = 0;

  // Client side: local clients that sent through here. Every request looks, the reader looks
  // at every answer: shared, so that neither waits for the other nor for a write.
  std::shared_mutex seenMutex_;
  std::set<Address> clientsSeen_;  // guarded by seenMutex_
};

class RemoteClientPort : public Endpoint {
 public:
  RemoteClientPort(const ConnectionPtr& connection, Address remoteClient)
      : connection_(connection), remoteClient_(remoteClient) {}
  void deliver(const Message& message) override {
    if (ConnectionPtr connection = connection_.lock())
      connection->fromServerContext(remoteClient_, message);
  }

 private:
  const std::weak_ptr<Connection> connection_;
  const Address remoteClient_;
};

class ProxyPort : public Endpoint {
 public:
  ProxyPort(const ConnectionPtr& connection, Address remoteServer)
      : connection_(connection), remoteServer_(remoteServer) {}
  void deliver(const Message& message) override {
    if (ConnectionPtr connection = connection_.lock())
      connection->fromClientContext(remoteServer_, address, message);
  }
  std::atomic<Address> address{0};

 private:
  const std::weak_ptr<Connection> connection_;
  const Address remoteServer_;
};

// The network's own client on the hub, asking in-process servers for names searched from
// other processes.
class SearcherPort : public Endpoint {
 public:
  void deliver(const Message& message) override {
    if (message.kind != Message::searchReply)
      return;
    const std::uint32_t token = message.channelId;
    const Address server = message.from;
    const bool found = message.flag;
    Network::get().post(
        [token, server, found] { Network::get().localAnswered(token, server, found); });
  }
};

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETCONNECTION_H
