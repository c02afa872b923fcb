// The network road of the channel-protocol library: one TCP port for all the process's
// server contexts, one connection per server host for all its clients, search datagrams,
// heart-beats. The hub stays the only way between contexts: an accepted connection stands on
// the hub for each remote client context that talks through it, and a client connection
// attaches a proxy for each remote server context it reaches.
//
// Threads. One I/O thread ("lantraNet") runs every socket, timer and table of this file.
// Hub endpoints of connections are called on any thread: they encode on the caller's thread
// and write straight to the socket when nothing is queued before them (no thread hop on the
// hot road); what does not fit is flushed by the I/O thread. A connection's writeMutex_ guards
// its write queue, the socket's descriptor while it is open, and the sets of ids that decide
// what may pass; it is a leaf (no hub call, no user code while it is held).
// TLS (LANTRA_TLS=on): every TCP connection speaks TLS and nothing else. Its records go
// through the SSL engine, which only the I/O thread may drive, so the hub endpoints then queue
// their frames and the I/O thread writes them; the search datagrams stay plain.
// Ownership: the network is allocated once and never freed, as the hub is; at exit its thread
// is stopped and joined. Connections are held by the network's tables and by their pending
// handlers; hub endpoints hold them weakly.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "lantra/network.h"
#include "morvel/createRequest.h"
#include "morvel/escape.h"
#include "netAccess.h"
#include "netConfig.h"
#include "netDirectory.h"
#include "netHub.h"
#include "netLogLimit.h"
#include "netQueueBytes.h"
#include "netWire.h"
#include "transport.h"

namespace tarvic {
namespace lantra {

namespace {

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

void logLine(const std::string& text) {
  std::fprintf(stderr, "lantra: %s\n", text.c_str());
}

// The first bytes of a TLS handshake record (type 22, version 3.x), which a frame header
// cannot be: its fifth byte would have to be the protocol's version.
bool isTlsRecord(const std::uint8_t* header) {
  return header[0] == 22 && header[1] == 3 && header[2] <= 4 && header[4] != wire::kVersion;
}

double secondsSince(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

std::string endpointText(const asio::ip::address& address, int port) {
  if (address.is_v6())
    return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

bool isClientToServer(Message::Kind kind) {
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

bool isServerToClient(Message::Kind kind) {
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

// The subject common name of the peer's certificate; "" without one.
std::string peerCommonName(SSL* ssl) {
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr)
    return std::string();
  char name[256] = "";
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                                sizeof name) < 0)
    name[0] = '\0';
  X509_free(certificate);
  return name;
}

// Why a handshake failed, in a few words: the certificate check's own reason when that was it.
std::string handshakeFailure(SSL* ssl, const asio::error_code& error) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
    return "the peer closed the connection during the handshake";
  if (error.category() == asio::error::get_ssl_category()) {
    // What a TLS engine makes of plain frames: the record's version bytes are not TLS's.
    if (ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_WRONG_VERSION_NUMBER)
      return "the host does not speak TLS (it answered in plain frames)";
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value())))
      return reason;
  }
  return error.message();
}

// The TLS settings of one side as a context; null with a one-line error when they cannot be
// used. A host needs its certificate and key, and the CA when it checks its clients; a client
// needs the CA, and its certificate and key only for hosts that ask for one.
std::unique_ptr<asio::ssl::context> makeTlsContext(const NetConfig& config, bool server,
                                                   std::string* error) {
  std::unique_ptr<asio::ssl::context> context(new asio::ssl::context(
      server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client));
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  context->set_options(asio::ssl::context::default_workarounds |
                       asio::ssl::context::no_compression);
  // A key with a pass phrase is refused rather than asked for on a terminal.
  context->set_password_callback(
      [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
  auto cannotUse = [error](const char* setting, const std::string& file,
                           const asio::error_code& code) {
    *error = std::string("TLS: cannot use ") + setting + "=" + file + ": " + code.message();
    return nullptr;
  };
  if (server && (config.tlsCert.empty() || config.tlsKey.empty())) {
    *error = "TLS: serving with LANTRA_TLS=on needs LANTRA_TLS_CERT and LANTRA_TLS_KEY";
    return nullptr;
  }
  if (config.tlsCert.empty() != config.tlsKey.empty()) {
    *error = "TLS: LANTRA_TLS_CERT and LANTRA_TLS_KEY are given together or not at all";
    return nullptr;
  }
  if (config.tlsCa.empty() && (!server || config.tlsVerifyClient)) {
    *error = server ? "TLS: LANTRA_TLS_VERIFY_CLIENT=on needs LANTRA_TLS_CA"
                    : "TLS: a client needs LANTRA_TLS_CA to check the hosts it reaches";
    return nullptr;
  }
  asio::error_code code;
  if (!config.tlsCert.empty()) {
    context->use_certificate_chain_file(config.tlsCert, code);
    if (code)
      return cannotUse("LANTRA_TLS_CERT", config.tlsCert, code);
    context->use_private_key_file(config.tlsKey, asio::ssl::context::pem, code);
    if (code)
      return cannotUse("LANTRA_TLS_KEY", config.tlsKey, code);
  }
  if (!config.tlsCa.empty()) {
    context->load_verify_file(config.tlsCa, code);
    if (code)
      return cannotUse("LANTRA_TLS_CA", config.tlsCa, code);
  }
  if (!server) {
    context->set_verify_mode(asio::ssl::verify_peer);
  } else if (config.tlsVerifyClient) {
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    // Tells clients which CA their certificate must come from.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.tlsCa.c_str()))
      SSL_CTX_set_client_CA_list(native, names);
  } else {
    context->set_verify_mode(asio::ssl::verify_none);
  }
  return context;
}

std::atomic<ServedNames> servedNamesSource{nullptr};

// Where a search answer goes: host (numeric), port, the server context's id there, and
// whether the directory named that host.
typedef std::function<void(const std::string& host, int port, Address serverId, FoundBy by)>
    SearchAnswer;

class Network {
 public:
  static Network& get();

  Network();

  // Any thread.
  void serverAttached();
  // A client channel's search keeps its id across rounds, so that a late answer to any
  // round is taken. every: answer is called for each host that answers, not only the first.
  // askDirectory false: by datagram and LANTRA_SERVERS only (a host's search for its own
  // names, which the directory would answer with itself).
  void search(const String& name, SearchAnswer answer, Address client, std::uint32_t channelId,
              bool every = false, bool askDirectory = true);
  // Many names of this process's own (find), each under its channel id, in one go: they
  // share datagrams.
  struct OwnSearch {
    String name;
    SearchAnswer answer;
    std::uint32_t channelId;
  };
  void searchOwn(std::vector<OwnSearch> searches, bool every);
  ListenAddress listenAddress();
  void setObserver(ListenObserver observer);
  bool ping(double timeOut);
  void startThread();
  void post(std::function<void()> work) { asio::post(io_, std::move(work)); }

  // I/O thread.
  // datagram: the answer came by datagram (so that two hosts answering one name are told).
  void searchAnswered(std::uint32_t searchId, const std::string& host, int port, Address serverId,
                      bool datagram = false);
  // Asks the in-process server contexts for name; answer is called once, for the first.
  // notFound, when given, is called instead once every context has said it does not serve
  // the name; a context that never answers leaves both uncalled.
  void localQuery(const String& name, std::function<void(Address server)> answer,
                  std::function<void()> notFound = nullptr);
  void localAnswered(std::uint32_t token, Address server, bool found);
  // Asks the host at host:port for its names; answer gets them, or false on failure.
  void list(const std::string& host, int port,
            std::function<void(bool, const std::vector<std::string>&)> answer);
  void listAnswered(const wire::ListReplyFrame& reply);
  void listFailed(Connection* connection);
  ConnectionPtr clientConnection(const std::string& host, int port);
  void connectionClosed(Connection* connection);
  // Records whether peer is unreachable now; true when that is news.
  bool unreachable(const std::string& peer, bool now) {
    if (!now)
      refusals_.erase(peer);
    return now ? unreachable_.insert(peer).second : unreachable_.erase(peer) > 0;
  }
  // A host refused this process's TLS, or its lack of it: searches would only try again at
  // once, so it is left alone for a pause that grows from 1 s to 30 s until it is reached.
  void refusedBy(const std::string& peer);
  bool acceptedFull() const { return accepted_.size() >= config.maxConnections; }
  // Any thread: a connection to a host failed for a reason a retry does not cure.
  void connectFailed(const std::string& message);
  ConnectFailure lastFailure();
  // Any thread: a line about a peer's bad input, written unless that peer has had its few.
  void logPeer(const std::string& peer, const std::string& line) {
    if (peerLog.allow(peerHost(peer)))
      logLine(line);
  }

  asio::io_context io_;
  const NetConfig& config;
  wire::Limits limits;
  std::uint64_t nonce = 0;
  Counters counters;
  // With LANTRA_TLS=on: each side's context, or null with the one-line reason.
  std::unique_ptr<asio::ssl::context> serverTls;
  std::unique_ptr<asio::ssl::context> clientTls;
  std::string serverTlsError;
  std::string clientTlsError;
  // Ready once the loop's thread has ended (with TLS only).
  std::shared_future<void> threadEnded;
  // Read when the server starts to listen; constant after.
  AccessRules access;
  LogLimit peerLog;
  // Bytes queued to be written on all connections together.
  std::atomic<std::size_t> queuedTotal{0};
  // Registers this host's names and searches through etcd, when LANTRA_DIRECTORY is set.
  std::unique_ptr<NetDirectory> directory;

 private:
  void listen();
  void accept();
  void startResponders(const asio::ip::address& address);
  void respond(udp::socket& socket);
  void answerSearch(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
  struct AnswerBatch;
  void settleBatch(const std::shared_ptr<AnswerBatch>& batch);
  bool allowSearchFrom(const asio::ip::address& source);
  void receiveReplies();
  void takeReply(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
  void openSearchSocket();
  void askReceiveBuffer(udp::socket& socket);
  void flushSearches();
  void searchOwnNames();
  // The body of search(), on the I/O thread.
  void startSearch(const String& name, SearchAnswer answer, Address client, std::uint32_t channelId,
                   bool every, bool askDirectory);
  void sendSearchFrame(std::uint32_t searchId, const String& name);
  // The directory names hosts of name: ask one over TCP, as LANTRA_SERVERS.
  void directoryFound(std::uint32_t searchId, const String& name, const NetDirectory::Hosts& hosts);
  void sweep();
  void notify();

  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::once_flag threadOnce_;
  std::once_flag listenOnce_;
  std::atomic<bool> threadRunning_{false};
  std::thread thread_;
  std::promise<void> ended_;

  std::mutex failureMutex_;
  ConnectFailure failure_;  // guarded by failureMutex_

  std::mutex listenMutex_;
  // Guarded by listenMutex_.
  ListenAddress listening_;
  std::string listenError_;
  bool listenErrorLogged_ = false;
  bool listenDone_ = false;
  ListenObserver observer_ = nullptr;

  // I/O thread only, from here on.
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::vector<std::unique_ptr<udp::socket>> responders_;
  std::unique_ptr<udp::socket> searchSocket_;
  udp::endpoint replyFrom_;
  Bytes replyBuffer_;
  std::unique_ptr<asio::steady_timer> sweepTimer_;
  std::set<ConnectionPtr> accepted_;
  std::map<std::string, ConnectionPtr> clients_;
  std::set<std::string> unreachable_;
  struct Refusal {
    Clock::time_point until;
    double pause = 0;
  };
  std::map<std::string, Refusal> refusals_;
  struct PendingSearch {
    SearchAnswer answer;
    Clock::time_point started;  // of its latest round
    String name;
    bool every = false;
    bool answered = false;
    std::string firstDatagram;    // host:port of the first answer by datagram
    std::set<std::string> seen;   // every: the hosts that answered
    std::set<std::string> named;  // host:port the directory named, asked over TCP
    bool queued = false;          // in sendQueue_
    bool inFlight = false;        // counted in inFlight_
    Clock::time_point lastSent;
  };
  std::map<std::uint32_t, PendingSearch> searches_;
  void forgetSearch(std::map<std::uint32_t, PendingSearch>::iterator it) {
    if (it->second.inFlight)
      --inFlight_;
    searches_.erase(it);
  }
  // Searches waiting to go out by datagram, and those sent, oldest first.
  std::deque<std::uint32_t> sendQueue_;
  std::deque<std::pair<Clock::time_point, std::uint32_t>> sent_;
  std::size_t inFlight_ = 0;
  bool flushPosted_ = false;
  std::unique_ptr<asio::steady_timer> flushTimer_;
  std::set<std::string> duplicatesTold_;  // names two hosts answered, said once each
  bool bufferWarned_ = false;
  // The names this host serves that it has searched for once, to hear of another host
  // serving them too.
  std::set<std::string> ownNamesSearched_;
  bool elsewhereWarned_ = false;
  Clock::time_point sourceWindow_;  // the second sourceCounts_ counts
  std::map<asio::ip::address, std::size_t> sourceCounts_;
  // The search now going on for each client channel, so that an earlier one is forgotten.
  std::map<std::pair<Address, std::uint32_t>, std::uint32_t> channelSearches_;
  std::uint32_t nextSearchId_ = 0;
  Address searcher_ = 0;
  struct Query {
    std::function<void(Address)> answer;
    Clock::time_point started;
    std::function<void()> notFound;
    std::size_t unanswered = 0;  // contexts asked that have not said no
    std::size_t bytes = 0;
  };
  // A query forgotten unanswered (too old, or pushed out by newer ones) is over as not found,
  // so that what waits for it behind a connection's earlier frames goes on.
  void forgetQuery(std::map<std::uint32_t, Query>::iterator query) {
    queryBytes_ -= query->second.bytes;
    auto notFound = std::move(query->second.notFound);
    queries_.erase(query);
    if (notFound)
      notFound();
  }
  std::map<std::uint32_t, Query> queries_;  // the oldest first
  std::size_t queryBytes_ = 0;              // the names of queries_
  std::uint32_t nextQuery_ = 0;
  Clock::time_point queryWindow_;  // the second queriesInWindow_ counts
  std::size_t queriesInWindow_ = 0;
  struct PendingList {
    std::function<void(bool, const std::vector<std::string>&)> answer;
    Connection* connection;
  };
  std::map<std::uint32_t, PendingList> lists_;
  std::uint32_t nextList_ = 0;
};

// ---------------------------------------------------------------------------------------------
// A TCP connection, accepted (server side) or opened (client side).

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Network& network, bool accepted, std::string peer)
      : network_(network),
        accepted_(accepted),
        tls_(network.config.tls),
        peer_(std::move(peer)),
        socket_(network.io_),
        timer_(network.io_) {}

  // I/O thread: an accepted socket starts with the hello and reads.
  void startAccepted(tcp::socket socket);
  // I/O thread: opens the connection; frames queued meanwhile go once it is up.
  void startConnect(const tcp::endpoint& endpoint);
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
  void startTimer();
  void tick();
  void failWrite(int error);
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
  tcp::socket socket_;
  asio::steady_timer timer_;

  // I/O thread only.
  std::unique_ptr<TlsStream> stream_;  // with TLS, from the handshake on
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
  // frame it could not read), by name, until the client creates or destroys that channel id again.
  // What comes for them is refused here, as a server context refuses what comes for a channel it
  // could not create. At most kMaxRefusedChannels.
  std::map<std::pair<Address, std::uint32_t>, std::string> refusedChannels_;
  // Client side: what the host said in its last error frame; the requests still out end
  // with it when the host then closes the connection.
  std::string hostSaid_;

  std::mutex writeMutex_;
  // Guarded by writeMutex_.
  int fd_ = -1;
  bool ready_ = false;
  bool closed_ = false;
  bool flushing_ = false;
  bool overfull_ = false;  // closing because the peer does not read
  QueueBytes pending_;
  std::size_t pendingSent_ = 0;
  std::size_t writingBytes_ = 0;  // with TLS: writing_'s size while its write is in flight
  std::size_t counted_ = 0;       // this connection's part of the network's queuedTotal
  Clock::time_point lastSend_ = Clock::now();
  std::set<Address> serversSeen_;  // server side: local contexts addressed through here
  std::set<Address> clientsSeen_;  // client side: local clients that sent through here
  std::set<std::pair<Address, std::uint32_t>> channels_;  // server side: open or pending
  // Server side: requests not yet answered, by client, channel and request object.
  std::map<std::tuple<Address, std::uint32_t, std::uint32_t>, std::size_t> unanswered_;
  std::size_t pendingRequests_ = 0;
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

void Connection::startAccepted(tcp::socket socket) {
  socket_ = std::move(socket);
  asio::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    fd_ = socket_.native_handle();
  }
  startTimer();
  if (tls_)
    startServerHandshake();
  else
    serve();
}

void Connection::serve() {
  sendHello();
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    ready_ = true;
    flushing_ = true;
  }
  flush();
  read();
}

void Connection::startServerHandshake() {
  stream_.reset(new TlsStream(socket_, *network_.serverTls));
  // The name on a client certificate that fails the check, for the one line that refuses it.
  stream_->set_verify_callback([this](bool verified, asio::ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    if (!verified && X509_STORE_CTX_get_error_depth(store) == 0 && refusedName_.empty()) {
      char name[256] = "";
      if (X509* certificate = X509_STORE_CTX_get_current_cert(store))
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                                      sizeof name) > 0)
          refusedName_ = name;
    }
    return verified;
  });
  handshaking_ = true;
  handshakeSince_ = Clock::now();
  auto self = shared_from_this();
  // A TLS handshake record opens with 22: a peer that starts with anything else speaks plain
  // frames, and is told so in plain, the only way it can read.
  socket_.async_wait(tcp::socket::wait_read, [self](const asio::error_code& error) {
    if (self->closedIo_)
      return;
    if (error) {
      self->refusePeer("no TLS handshake: " + error.message(), false);
      return;
    }
    unsigned char first = 0;
    const ssize_t count = ::recv(self->socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count == 0) {
      self->refusePeer("closed before a TLS handshake", false);
      return;
    }
    if (count == 1 && first != 22) {
      self->refusePeer("plain frames, and this host speaks TLS only", true);
      return;
    }
    self->stream_->async_handshake(asio::ssl::stream_base::server,
                                   [self](const asio::error_code& error) {
                                     if (self->closedIo_)
                                       return;
                                     SSL* ssl = self->stream_->native_handle();
                                     if (error) {
                                       std::string reason = handshakeFailure(ssl, error);
                                       if (!self->refusedName_.empty())
                                         reason += " (certificate of " + self->refusedName_ + ")";
                                       self->refusePeer("TLS handshake failed: " + reason, false);
                                       return;
                                     }
                                     self->handshaking_ = false;
                                     self->lastReceive_ = Clock::now();
                                     self->certificateName_ = peerCommonName(ssl);
                                     self->serve();
                                   });
  });
}

void Connection::refusePeer(const std::string& reason, bool tellPlain) {
  ++network_.counters.peersRefused;
  network_.logPeer(peer_, "refused a connection from " + peer_ + ": " + reason);
  if (tellPlain) {
    Bytes frame = wire::encodeError("TLS required: this host speaks TLS only");
    ssize_t sent =
        ::send(socket_.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
  }
  close(std::string());
}

void Connection::startConnect(const tcp::endpoint& endpoint) {
  // The hello goes first; everything queued before the connection is up waits behind it.
  sendHello();
  startTimer();
  auto self = shared_from_this();
  socket_.async_connect(endpoint, [self, endpoint](const asio::error_code& error) {
    if (self->closedIo_)
      return;
    if (error) {
      // Searches retry every second or so: say it once until the host is reached again.
      const bool first = self->network_.unreachable(self->peer_, true);
      self->close(first ? "cannot connect: " + error.message() : std::string());
      return;
    }
    asio::error_code ignored;
    self->socket_.set_option(tcp::no_delay(true), ignored);
    {
      std::lock_guard<std::mutex> guard(self->writeMutex_);
      self->fd_ = self->socket_.native_handle();
    }
    if (self->tls_)
      self->startClientHandshake(endpoint.address());
    else
      self->connected();
  });
}

void Connection::connected() {
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    ready_ = true;
    flushing_ = true;
  }
  lastReceive_ = Clock::now();
  flush();
  read();
}

void Connection::startClientHandshake(const asio::ip::address& address) {
  if (!network_.clientTls) {
    clientTlsFailed(network_.clientTlsError.substr(5));  // without its "TLS: "
    return;
  }
  stream_.reset(new TlsStream(socket_, *network_.clientTls));
  SSL* ssl = stream_->native_handle();
  // The host's certificate must name the host: the configured name, else the address it was
  // reached at.
  const std::string& name = network_.config.tlsServerName;
  if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str());
  }
  handshaking_ = true;
  handshakeSince_ = Clock::now();
  auto self = shared_from_this();
  stream_->async_handshake(asio::ssl::stream_base::client, [self](const asio::error_code& error) {
    if (self->closedIo_)
      return;
    if (error) {
      self->clientTlsFailed(handshakeFailure(self->stream_->native_handle(), error));
      return;
    }
    self->handshaking_ = false;
    self->connected();
  });
}

// Not logged here: the failure goes to whoever waits for the host (the channels still
// searching, and lastConnectFailure()), and they say it, once.
void Connection::clientTlsFailed(const std::string& reason) {
  const std::string text = "TLS: " + reason + " (host " + peer_ + ")";
  network_.connectFailed(text);
  network_.refusedBy(peer_);
  network_.unreachable(peer_, true);
  close(std::string());
}

void Connection::sendHello() {
  wire::Hello hello;
  hello.heartbeatMs = static_cast<std::uint32_t>(network_.config.heartbeatSeconds * 1000 + 0.5);
  if (hello.heartbeatMs == 0)
    hello.heartbeatMs = 1;
  hello.software = "vendral lantra";
  queueFrame(wire::encodeHello(hello));
}

bool Connection::queueFrame(Bytes frame) {
  bool post = false;
  int writeError = 0;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (closed_)
      return false;
    // Behind a hello or heart-beats alone a frame always fits, as it does into an empty queue.
    const std::size_t queued = pending_.size() - pendingSent_ + writingBytes_;
    const NetConfig& config = network_.config;
    const char* limitName = nullptr;
    std::size_t limit = 0;
    if (queued > kControlSlack && queued + frame.size() > config.maxQueuedBytes) {
      limitName = "LANTRA_MAX_QUEUED_BYTES";
      limit = config.maxQueuedBytes;
    } else if (queued > kControlSlack &&
               network_.queuedTotal.load() + frame.size() > config.maxQueuedTotalBytes) {
      // All peers together: of those behind, the one whose frame passes the total goes.
      limitName = "LANTRA_MAX_QUEUED_TOTAL_BYTES";
      limit = config.maxQueuedTotalBytes;
    }
    if (limitName != nullptr) {
      // The peer does not read what it asked for: memory must not grow with its patience.
      if (!overfull_) {
        overfull_ = true;
        auto self = shared_from_this();
        const std::string reason = "peer is not reading: " + std::to_string(queued) +
                                   " bytes queued (" + limitName + "=" + std::to_string(limit) +
                                   ")";
        network_.post([self, reason] { self->close(reason); });
      }
      return false;
    }
    network_.counters.bytesOut += frame.size();
    std::size_t sent = 0;
    if (!tls_ && ready_ && !flushing_ && pending_.empty()) {
      ssize_t count = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count > 0)
        sent = static_cast<std::size_t>(count);
      else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        writeError = errno;
      lastSend_ = Clock::now();
      if (sent == frame.size())
        return true;
    }
    if (writeError == 0) {
      if (pending_.empty()) {
        pendingSent_ = 0;
        pending_.assign(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
      } else {
        pending_.insert(pending_.end(), frame.begin(), frame.end());
      }
      recount();
      if (ready_ && !flushing_) {
        flushing_ = true;
        post = true;
      }
    }
  }
  auto self = shared_from_this();
  if (writeError != 0) {
    network_.post([self, writeError] { self->failWrite(writeError); });
    return true;
  }
  if (post)
    network_.post([self] { self->flush(); });
  return true;
}

void Connection::failWrite(int error) {
  close(std::string("write failed: ") + std::strerror(error));
}

void Connection::recount() {
  const std::size_t now = closed_ ? 0 : pending_.size() - pendingSent_ + writingBytes_;
  if (now >= counted_)
    network_.queuedTotal += now - counted_;
  else
    network_.queuedTotal -= counted_ - now;
  counted_ = now;
}

// I/O thread: writes what is queued, waiting for the socket to take more when it is full.
void Connection::flush() {
  if (tls_) {
    flushTls();
    return;
  }
  int writeError = 0;
  bool wait = false;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (closed_)
      return;
    while (pendingSent_ < pending_.size()) {
      ssize_t count = ::send(fd_, pending_.data() + pendingSent_, pending_.size() - pendingSent_,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count > 0) {
        pendingSent_ += static_cast<std::size_t>(count);
        lastSend_ = Clock::now();
        continue;
      }
      if (count < 0 && errno == EINTR)
        continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait = true;
      } else {
        writeError = count < 0 ? errno : EPIPE;
      }
      break;
    }
    if (!wait && writeError == 0) {
      pending_.clear();
      pendingSent_ = 0;
      flushing_ = false;
      if (pending_.capacity() > kKeepQueueBytes)
        QueueBytes().swap(pending_);
    }
    recount();
  }
  if (writeError != 0) {
    failWrite(writeError);
    return;
  }
  if (wait) {
    auto self = shared_from_this();
    socket_.async_wait(tcp::socket::wait_write, [self](const asio::error_code& error) {
      if (!error)
        self->flush();
    });
  }
}

// I/O thread, with TLS: one write in flight, of everything queued when it starts.
void Connection::flushTls() {
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (closed_)
      return;
    if (pending_.empty()) {
      flushing_ = false;
      return;
    }
    writing_.swap(pending_);
    pending_.clear();
    pendingSent_ = 0;
    writingBytes_ = writing_.size();
    lastSend_ = Clock::now();
  }
  auto self = shared_from_this();
  asio::async_write(
      *stream_, asio::buffer(writing_), [self](const asio::error_code& error, std::size_t) {
        if (self->closedIo_)
          return;
        if (error) {
          // A host that refused this client after the handshake may have
          // closed before the first frames went.
          if (!self->accepted_ && !self->helloSeen_)
            self->clientTlsFailed("the host closed the connection after the handshake: " +
                                  error.message());
          else
            self->close("write failed: " + error.message());
          return;
        }
        {
          std::lock_guard<std::mutex> guard(self->writeMutex_);
          self->writingBytes_ = 0;
          self->recount();
        }
        self->writing_.clear();
        if (self->writing_.capacity() > kKeepQueueBytes)
          QueueBytes().swap(self->writing_);
        self->flushTls();
      });
}

void Connection::read() {
  if (buffer_.size() - have_ < kReadChunk / 4)
    buffer_.resize(have_ + kReadChunk);
  auto self = shared_from_this();
  auto done = [self](const asio::error_code& error, std::size_t count) {
    if (self->closedIo_)
      return;
    if (error) {
      // With TLS 1.3 a host checks the client's certificate after the client's handshake has
      // ended: its refusal comes as the first thing read.
      if (self->stream_ && !self->accepted_ && !self->helloSeen_ &&
          error.category() == asio::error::get_ssl_category()) {
        self->clientTlsFailed(handshakeFailure(self->stream_->native_handle(), error));
        return;
      }
      // Peers close without TLS's closing record, as this side does.
      const bool end = error == asio::error::eof || error == asio::ssl::error::stream_truncated;
      self->close(end ? std::string() : "read failed: " + error.message());
      return;
    }
    self->onRead(count);
  };
  auto room = asio::buffer(buffer_.data() + have_, buffer_.size() - have_);
  if (stream_)
    stream_->async_read_some(room, done);
  else
    socket_.async_read_some(room, done);
}

void Connection::onRead(std::size_t count) {
  network_.counters.bytesIn += count;
  have_ += count;
  lastReceive_ = Clock::now();
  std::size_t position = 0;
  if (accepted_ && !helloSeen_ && have_ >= wire::kHeaderBytes && isTlsRecord(buffer_.data())) {
    refusePeer("a TLS client on this plain port (LANTRA_TLS is off here)", false);
    return;
  }
  try {
    while (!closedIo_ && have_ - position >= wire::kHeaderBytes) {
      const std::size_t size = wire::frameSize(buffer_.data() + position, network_.limits);
      if (have_ - position < size) {
        // Room for the whole frame, now that its size is known to be within the limit.
        if (buffer_.size() < size + position) {
          if (position > 0) {
            std::memmove(buffer_.data(), buffer_.data() + position, have_ - position);
            have_ -= position;
            position = 0;
          }
          if (buffer_.size() < size)
            buffer_.resize(size);
        }
        break;
      }
      const std::uint64_t refusedBefore = refusedFrames_;
      try {
        wire::Frame frame = wire::decodeFrame(buffer_.data() + position, size, network_.limits);
        position += size;
        handleFrame(frame);
      } catch (const wire::WireError& error) {
        position += size;
        if (error.fatal)
          throw;
        refuse(error);
      }
      if (refusedFrames_ == refusedBefore) {
        refusalsInRow_ = 0;
      } else if (refusalsInRow_ >= network_.config.maxRefusals && !closedIo_) {
        // A peer that sends nothing but what is refused costs the host work and log for
        // nothing: it is told why, then closed.
        const std::string reason = std::to_string(refusalsInRow_) +
                                   " frames refused in a row (LANTRA_MAX_REFUSALS=" +
                                   std::to_string(network_.config.maxRefusals) + ")";
        ++network_.counters.peersRefused;
        queueFrame(wire::encodeError(reason));
        network_.logPeer(peer_, "connection " + std::string(accepted_ ? "from " : "to ") + peer_ +
                                    " closed: " + reason);
        close(std::string());
      }
    }
  } catch (const wire::WireError& error) {
    ++network_.counters.framesRefused;
    queueFrame(wire::encodeError(error.what()));
    network_.logPeer(peer_, "connection " + std::string(accepted_ ? "from " : "to ") + peer_ +
                                " closed: " + error.what());
    close(std::string());
    return;
  }
  if (closedIo_)
    return;
  if (position > 0) {
    std::memmove(buffer_.data(), buffer_.data() + position, have_ - position);
    have_ -= position;
  }
  if (have_ > 0 && !partial_) {
    partial_ = true;
    partialSince_ = Clock::now();
  } else if (have_ == 0) {
    partial_ = false;
  }
  if (buffer_.size() > 4 * kReadChunk && have_ < kReadChunk) {
    buffer_.resize(kReadChunk);
    buffer_.shrink_to_fit();
  }
  read();
}

void Connection::noteRefusal(const std::string& line, bool badFrame) {
  if (badFrame)
    ++network_.counters.framesRefused;
  ++refusedFrames_;
  ++refusalsInRow_;
  network_.logPeer(peer_, line);
}

// A frame whose size was right but whose content is not: the stream goes on. A request the
// peer can be told about is answered with the error.
void Connection::refuse(const wire::WireError& error) {
  noteRefusal(peer_ + ": refused a frame: " + error.what());
  const wire::MessageIds& ids = error.ids;
  if (!ids.valid || !accepted_) {
    queueFrame(wire::encodeError(error.what()));
    return;
  }
  Message reply(Message::response);
  switch (ids.kind) {
    case Message::request:
      reply.kind = Message::response;
      break;
    case Message::createRPC:
      reply.kind = Message::rpcConnected;
      break;
    case Message::createChannel:
      reply.kind = Message::channelNotCreated;
      break;
    default:
      queueFrame(wire::encodeError(error.what()));
      return;
  }
  reply.from = ids.to;
  reply.channelId = ids.channelId;
  reply.requestId = ids.requestId;
  reply.status = Status::error(error.what());
  if (reply.kind == Message::channelNotCreated) {
    rememberRefused(ids.from, ids.channelId, std::string());
    std::lock_guard<std::mutex> guard(writeMutex_);
    channels_.erase({ids.from, ids.channelId});
  }
  queueFrame(wire::encodeMessage(ids.from, reply, SIZE_MAX));
}

void Connection::handleFrame(const wire::Frame& frame) {
  if (!helloSeen_) {
    // A TLS host refusing a plain client says so first.
    if (frame.kind == wire::error && !accepted_ && frame.errorText.compare(0, 3, "TLS") == 0) {
      const std::string text = frame.errorText + " (host " + peer_ + ")";
      network_.connectFailed(text);
      network_.refusedBy(peer_);
      network_.unreachable(peer_, true);
      close(std::string());  // said by those waiting for the host, as in clientTlsFailed

      return;
    }
    if (frame.kind != wire::hello)
      throw wire::WireError("the first frame is not a hello", true);
    onHello(frame);
    return;
  }
  // An error frame that the connection outlived was not why it closed: the log keeps it.
  if (!hostSaid_.empty()) {
    network_.logPeer(peer_, peer_ + " says: " + hostSaid_);
    hostSaid_.clear();
  }
  switch (frame.kind) {
    case wire::hello:
    case wire::heartbeat:
      return;
    case wire::error:
      // A host that refuses a frame says why and closes: the callers hear it from their
      // requests, not from a log line beside them.
      if (!accepted_ && !proxies_.empty()) {
        hostSaid_ = frame.errorText;
        return;
      }
      network_.logPeer(peer_, peer_ + " says: " + frame.errorText);
      return;
    case wire::message:
      if (accepted_)
        onMessageFromClient(frame);
      else
        onMessageFromServer(frame);
      return;
    case wire::search:
      if (accepted_)
        onSearch(frame);
      return;
    case wire::searchReply: {
      if (accepted_ || !frame.searchReply.found)
        return;
      std::string host = peer_;
      int port = 0;
      try {
        HostPort hostPort = parseHostPort(peer_);
        host = hostPort.host;
        port = hostPort.port;
      } catch (const std::exception&) {
        return;
      }
      network_.searchAnswered(frame.searchReply.searchId, host, port, frame.searchReply.serverId);
      return;
    }
    case wire::list:
      if (accepted_)
        onList(frame);
      return;
    case wire::listReply:
      if (!accepted_)
        network_.listAnswered(frame.listReply);
      return;
  }
}

// A hello's interval only ever shortens this side's own, and the first heart-beat follows it:
// the timer is set anew for the shorter period. An interval of 0 names none.
void Connection::onHello(const wire::Frame& frame) {
  helloSeen_ = true;
  if (!accepted_)
    network_.unreachable(peer_, false);  // reached
  double peerSeconds = frame.hello.heartbeatMs / 1000.0;
  sendInterval_ = network_.config.heartbeatSeconds;
  if (peerSeconds > 0 && peerSeconds < sendInterval_) {
    sendInterval_ = peerSeconds;
    startTimer();
  }
}

void Connection::onSearch(const wire::Frame& frame) {
  const std::uint32_t token = ++nextAnswer_;
  answers_.push_back(OrderedAnswer{token, false, Bytes(), Clock::now()});
  std::weak_ptr<Connection> weak = shared_from_this();
  const std::uint32_t searchId = frame.search.searchId;
  network_.localQuery(
      frame.search.name,
      [weak, searchId, token](Address server) {
        if (ConnectionPtr self = weak.lock()) {
          wire::SearchReplyFrame reply;
          reply.searchId = searchId;
          reply.found = true;
          reply.serverId = server;
          self->searchSettled(token, wire::encodeSearchReply(reply));
        }
      },
      [weak, token] {
        if (ConnectionPtr self = weak.lock())
          self->searchSettled(token, Bytes());
      });
  sendSettledAnswers();
}

void Connection::onList(const wire::Frame& frame) {
  wire::ListReplyFrame reply;
  reply.listId = frame.listId;
  if (ServedNames source = servedNamesSource.load())
    reply.names = source();
  Bytes bytes;
  try {
    bytes = wire::encodeListReply(reply, network_.limits.maxFrameBytes);
  } catch (const std::exception& e) {
    logLine(peer_ + ": list not sent: " + e.what());
    return;
  }
  if (answers_.empty())
    queueFrame(std::move(bytes));
  else
    answers_.push_back(OrderedAnswer{++nextAnswer_, true, std::move(bytes), Clock::now()});
}

void Connection::searchSettled(std::uint32_t token, Bytes reply) {
  if (closedIo_)
    return;
  for (OrderedAnswer& answer : answers_) {
    if (answer.token == token) {
      answer.settled = true;
      answer.frame = std::move(reply);
      sendSettledAnswers();
      return;
    }
  }
  // Held back too long already: the answer goes now.
  if (!reply.empty())
    queueFrame(std::move(reply));
}

// I/O thread: sends the answers at the front that are settled (or held back long enough),
// and wakes again when the first unsettled one has been held back for kSearchHold.
void Connection::sendSettledAnswers() {
  while (!answers_.empty() && !closedIo_) {
    OrderedAnswer& front = answers_.front();
    if (!front.settled && secondsSince(front.since) < kSearchHold)
      break;
    Bytes frame = std::move(front.frame);
    answers_.pop_front();
    if (!frame.empty())
      queueFrame(std::move(frame));
  }
  if (answers_.empty() || closedIo_)
    return;
  if (!answerTimer_)
    answerTimer_.reset(new asio::steady_timer(network_.io_));
  answerTimer_->expires_at(
      answers_.front().since +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSearchHold)));
  std::weak_ptr<Connection> weak = shared_from_this();
  answerTimer_->async_wait([weak](const asio::error_code& error) {
    ConnectionPtr self = weak.lock();
    if (!error && self && !self->closedIo_)
      self->sendSettledAnswers();
  });
}

void Connection::onMessageFromClient(const wire::Frame& frame) {
  const Message& message = frame.message;
  const Address client = message.from;
  if (!isClientToServer(message.kind)) {
    refuse(wire::WireError("a server's message kind from a client", false));
    return;
  }
  if (message.kind == Message::peerGone) {
    for (auto refused = refusedChannels_.lower_bound({client, 0});
         refused != refusedChannels_.end() && refused->first.first == client;)
      refused = refusedChannels_.erase(refused);
    {
      std::lock_guard<std::mutex> guard(writeMutex_);
      dropPending(client, 0, 0, true, true);
    }
    auto found = remoteClients_.find(client);
    if (found != remoteClients_.end()) {
      Address standIn = found->second;
      remoteClients_.erase(found);
      Hub::get().detach(standIn);
    }
    return;
  }
  const Address server = frame.to;
  if (!Hub::get().isLocalServer(server)) {
    noteRefusal(peer_ + ": message for server context " + std::to_string(server) +
                ", which this host does not have");
    Message reply(Message::peerGone);
    if (message.kind == Message::createChannel) {
      reply.kind = Message::channelNotCreated;
      reply.channelId = message.channelId;
      reply.status = Status::error("no server context " + std::to_string(server) + " here");
    }
    reply.from = server;
    queueFrame(wire::encodeMessage(client, reply, SIZE_MAX));
    return;
  }
  if (refusedHere(server, message))
    return;
  if (message.kind == Message::createChannel && !admitChannel(server, client, message)) {
    rememberRefused(client, message.channelId, message.name);
    return;
  }
  // Limits per connection: refused at once, with the setting named.
  Status refusal;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    serversSeen_.insert(server);
    if (message.kind == Message::createChannel) {
      std::pair<Address, std::uint32_t> key{client, message.channelId};
      if (channels_.count(key) == 0 &&
          channels_.size() >= network_.config.maxChannelsPerConnection) {
        refusal = Status::error("too many channels on one connection (LANTRA_MAX_CHANNELS=" +
                                std::to_string(network_.config.maxChannelsPerConnection) + ")");
      } else {
        channels_.insert(key);
      }
    } else if (message.kind == Message::destroyChannel) {
      channels_.erase({client, message.channelId});
      dropPending(client, message.channelId, 0, true, false);
    } else if (message.kind == Message::destroyRequest) {
      dropPending(client, message.channelId, message.requestId, false, false);
    } else if (message.kind == Message::request) {
      if (pendingRequests_ >= network_.config.maxPendingPerConnection) {
        refusal = Status::error(
            "too many pending requests on one connection (LANTRA_MAX_PENDING_REQUESTS=" +
            std::to_string(network_.config.maxPendingPerConnection) + ")");
      } else {
        ++unanswered_[std::make_tuple(client, message.channelId, message.requestId)];
        ++pendingRequests_;
      }
    }
  }
  if (!refusal.isOK()) {
    noteRefusal(peer_ + ": " + refusal.getMessage());
    Message reply(message.kind == Message::request ? Message::response
                                                   : Message::channelNotCreated);
    reply.from = server;
    reply.channelId = message.channelId;
    reply.requestId = message.requestId;
    reply.status = refusal;
    queueFrame(wire::encodeMessage(client, reply, SIZE_MAX));
    if (message.kind == Message::createChannel)
      rememberRefused(client, message.channelId, message.name);
    return;
  }
  Address standIn;
  auto found = remoteClients_.find(client);
  if (found != remoteClients_.end()) {
    standIn = found->second;
  } else {
    if (remoteClients_.size() >= kMaxClientsPerConnection) {
      refuse(wire::WireError("too many client contexts on one connection", false));
      return;
    }
    standIn = Hub::get().attach(
        Hub::clientSide, std::make_shared<RemoteClientPort>(shared_from_this(), client), true);
    remoteClients_[client] = standIn;
  }
  Hub::get().send(standIn, server, message);
}

bool Connection::refusedHere(Address server, const Message& message) {
  const std::pair<Address, std::uint32_t> key{message.from, message.channelId};
  if (message.kind == Message::createChannel || message.kind == Message::destroyChannel) {
    refusedChannels_.erase(key);
    return false;
  }
  if (message.kind != Message::createRPC && message.kind != Message::request &&
      message.kind != Message::destroyRequest)
    return false;
  auto refused = refusedChannels_.find(key);
  if (refused == refusedChannels_.end())
    return false;
  if (message.kind != Message::destroyRequest) {
    Message reply(message.kind == Message::request ? Message::response : Message::rpcConnected);
    reply.from = server;
    reply.channelId = message.channelId;
    reply.requestId = message.requestId;
    // A channel refused for its frame has no name that can be trusted.
    reply.status =
        Status::error(refused->second.empty() ? std::string("channel not created")
                                              : "channel " + refused->second + " not created");
    queueFrame(wire::encodeMessage(message.from, reply, SIZE_MAX));
  }
  return true;
}

void Connection::rememberRefused(Address client, std::uint32_t channelId, const std::string& name) {
  if (refusedChannels_.size() >= kMaxRefusedChannels)
    refusedChannels_.erase(refusedChannels_.begin());
  refusedChannels_[{client, channelId}] = name;
}

// A peer's text in a log line: control characters shown as escapes, so that a name stays on
// its one line.
std::string printable(const std::string& text) {
  return morvel::escapeControl(text);
}

bool Connection::admitChannel(Address server, Address client, const Message& message) {
  if (!network_.access.isSet())
    return true;
  std::string address;
  try {
    address = parseHostPort(peer_).host;
    asio::error_code code;
    asio::ip::address ip = asio::ip::make_address(address, code);
    // A v4 client of a dual-stack port is known by its v4 address.
    if (!code && ip.is_v6() && ip.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string();
  } catch (const std::exception&) {
    address.clear();
  }
  const std::string channel = message.name;
  if (network_.access.allows(certificateName_, address, channel))
    return true;
  const std::string identity =
      certificateName_.empty() ? "addr:" + address : "certificate '" + certificateName_ + "'";
  noteRefusal(
      peer_ + ": access denied to channel '" + printable(channel) + "' for " + printable(identity),
      false);
  Message reply(Message::channelNotCreated);
  reply.from = server;
  reply.channelId = message.channelId;
  reply.status = Status::error("access denied");
  queueFrame(wire::encodeMessage(client, reply, SIZE_MAX));
  return false;
}

void Connection::onMessageFromServer(const wire::Frame& frame) {
  const Message& message = frame.message;
  if (!isServerToClient(message.kind)) {
    ++network_.counters.framesRefused;
    network_.logPeer(peer_, peer_ + ": refused a frame: a client's message kind from a server");
    return;
  }
  auto found = proxies_.find(message.from);
  if (found == proxies_.end())
    return;  // a server context this side no longer uses
  if (message.kind == Message::peerGone) {
    Address proxy = found->second;
    proxies_.erase(found);
    Hub::get().detach(proxy);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (clientsSeen_.count(frame.to) == 0)
      return;  // not a client context that talks through here
  }
  // An answer may reach its requester from here, with nothing of this connection held.
  ReaderScope reading;
  Hub::get().send(found->second, frame.to, message);
}

void Connection::dropPending(Address client, std::uint32_t channelId, std::uint32_t requestId,
                             bool allRequests, bool allChannels) {
  auto it = unanswered_.lower_bound(
      std::make_tuple(client, allChannels ? 0 : channelId, allRequests ? 0 : requestId));
  while (it != unanswered_.end() && std::get<0>(it->first) == client &&
         (allChannels || std::get<1>(it->first) == channelId) &&
         (allRequests || std::get<2>(it->first) == requestId)) {
    pendingRequests_ -= it->second;
    it = unanswered_.erase(it);
  }
  if (allChannels) {
    auto channel = channels_.lower_bound({client, 0});
    while (channel != channels_.end() && channel->first == client)
      channel = channels_.erase(channel);
  }
}

void Connection::fromServerContext(Address remoteClient, const Message& message) {
  if (message.kind == Message::peerGone) {
    // A server context of this process has gone: its clients over here must hear of it.
    {
      std::lock_guard<std::mutex> guard(writeMutex_);
      if (serversSeen_.erase(message.from) == 0)
        return;
    }
    Message gone(Message::peerGone);
    gone.from = message.from;
    queueFrame(wire::encodeMessage(0, gone, SIZE_MAX));
    return;
  }
  if (!isServerToClient(message.kind))
    return;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (message.kind == Message::response) {
      auto found =
          unanswered_.find(std::make_tuple(remoteClient, message.channelId, message.requestId));
      if (found != unanswered_.end()) {
        --pendingRequests_;
        if (--found->second == 0)
          unanswered_.erase(found);
      }
    }
    if (message.kind == Message::channelNotCreated || message.kind == Message::disconnect) {
      channels_.erase({remoteClient, message.channelId});
      dropPending(remoteClient, message.channelId, 0, true, false);
    }
  }
  Bytes frame;
  try {
    frame = wire::encodeMessage(remoteClient, message, network_.limits.maxFrameBytes);
  } catch (const std::exception& e) {
    if (message.kind != Message::response)
      return;
    Message failed(Message::response);
    failed.from = message.from;
    failed.channelId = message.channelId;
    failed.requestId = message.requestId;
    failed.status = Status::error(std::string("response not sent: ") + e.what());
    frame = wire::encodeMessage(remoteClient, failed, SIZE_MAX);
  }
  queueFrame(std::move(frame));
}

void Connection::fromClientContext(Address remoteServer, Address proxy, const Message& message) {
  if (message.kind == Message::peerGone) {
    // A client context of this process has gone: the server over there frees its channels.
    {
      std::lock_guard<std::mutex> guard(writeMutex_);
      if (clientsSeen_.erase(message.from) == 0)
        return;
    }
    Message gone(Message::peerGone);
    gone.from = message.from;
    queueFrame(wire::encodeMessage(0, gone, SIZE_MAX));
    return;
  }
  if (!isClientToServer(message.kind))
    return;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    clientsSeen_.insert(message.from);
  }
  Bytes frame;
  try {
    frame = wire::encodeMessage(remoteServer, message, network_.limits.maxFrameBytes);
  } catch (const std::exception& e) {
    // Too large to send: the caller's request ends with the reason, as if answered, as a
    // failure of the road (FATAL), not of the service.
    if (message.kind == Message::request) {
      Message failed(Message::response);
      failed.channelId = message.channelId;
      failed.requestId = message.requestId;
      failed.status =
          Status(Status::STATUSTYPE_FATAL, std::string("request not sent: ") + e.what());
      Hub::get().send(proxy, message.from, failed);
    }
    return;
  }
  if (!queueFrame(std::move(frame)) && message.kind == Message::request) {
    Message failed(Message::response);
    failed.channelId = message.channelId;
    failed.requestId = message.requestId;
    failed.status = Status::error("connection to " + peer_ + " lost");
    Hub::get().send(proxy, message.from, failed);
  }
}

Address Connection::proxyFor(Address serverId) {
  auto found = proxies_.find(serverId);
  if (found != proxies_.end())
    return found->second;
  auto port = std::make_shared<ProxyPort>(shared_from_this(), serverId);
  Address proxy = Hub::get().attach(Hub::serverSide, port, true);
  port->address = proxy;
  proxies_[serverId] = proxy;
  return proxy;
}

void Connection::startTimer() {
  double period = network_.config.heartbeatSeconds / 4;
  if (sendInterval_ > 0 && sendInterval_ / 4 < period)
    period = sendInterval_ / 4;
  if (network_.config.frameTimeoutSeconds / 4 < period)
    period = network_.config.frameTimeoutSeconds / 4;
  if (period < 0.005)
    period = 0.005;
  timer_.expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period)));
  auto self = shared_from_this();
  timer_.async_wait([self](const asio::error_code& error) {
    if (!error && !self->closedIo_)
      self->tick();
  });
}

void Connection::tick() {
  // A silent peer cannot hold a slot with a handshake it never ends.
  if (handshaking_) {
    if (secondsSince(handshakeSince_) > network_.config.frameTimeoutSeconds) {
      const std::string reason = "handshake not done within LANTRA_FRAME_TIMEOUT_S (" +
                                 network_.config.frameTimeoutText + " s)";
      if (accepted_)
        refusePeer("TLS " + reason, false);
      else
        clientTlsFailed(reason);
      return;
    }
    startTimer();
    return;
  }
  const double silent = secondsSince(lastReceive_);
  const double limit = 3 * network_.config.heartbeatSeconds;
  if (silent > limit) {
    char text[96];
    std::snprintf(text, sizeof text, "peer silent for %.3g s (3 x LANTRA_HEARTBEAT_S)", silent);
    close(text);
    return;
  }
  if (partial_ && secondsSince(partialSince_) > network_.config.frameTimeoutSeconds) {
    ++network_.counters.peersRefused;
    close("incomplete frame for more than LANTRA_FRAME_TIMEOUT_S (" +
          network_.config.frameTimeoutText + " s)");
    return;
  }
  bool beat = false;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    const double interval = sendInterval_ > 0 ? sendInterval_ : network_.config.heartbeatSeconds;
    beat = ready_ && secondsSince(lastSend_) >= interval * 0.9;
  }
  if (beat)
    queueFrame(wire::encodeHeartbeat());
  startTimer();
}

void Connection::close(const std::string& reason) {
  if (closedIo_)
    return;
  closedIo_ = true;
  // Said before the socket closes: whoever sees the connection end can find why in the log.
  if (!reason.empty())
    logLine("connection " + std::string(accepted_ ? "from " : "to ") + peer_ +
            " closed: " + reason);
  bool linger = false;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    // A last error frame may still be queued: give it one try.
    if (ready_ && pendingSent_ < pending_.size()) {
      if (!tls_) {
        ssize_t ignored = ::send(fd_, pending_.data() + pendingSent_,
                                 pending_.size() - pendingSent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
      } else if (writing_.empty()) {
        writing_.swap(pending_);
        linger = true;
      }
    }
    closed_ = true;
    ready_ = false;
    fd_ = -1;
    // Its memory goes back now, whoever still holds the connection.
    QueueBytes().swap(pending_);
    writingBytes_ = 0;
    recount();
    asio::error_code ignored;
    if (!linger)
      socket_.close(ignored);
  }
  timer_.cancel();
  if (answerTimer_)
    answerTimer_->cancel();
  answers_.clear();
  if (linger) {
    // With TLS the last frame goes through the engine: a write of its own, closed within a
    // second whatever the peer does.
    auto self = shared_from_this();
    asio::async_write(*stream_, asio::buffer(writing_),
                      [self](const asio::error_code&, std::size_t) {
                        asio::error_code ignored;
                        self->socket_.close(ignored);
                        self->timer_.cancel();
                      });
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self](const asio::error_code& error) {
      if (!error) {
        asio::error_code ignored;
        self->socket_.close(ignored);
      }
    });
  }
  std::map<Address, Address> clients, proxies;
  clients.swap(remoteClients_);
  proxies.swap(proxies_);
  for (const auto& entry : clients)
    Hub::get().detach(entry.second);
  const std::string why =
      hostSaid_.empty() ? std::string() : "host " + peer_ + " closed the connection: " + hostSaid_;
  for (const auto& entry : proxies)
    Hub::get().detach(entry.second, why);
  network_.connectionClosed(this);
}

// ---------------------------------------------------------------------------------------------
// The network

Network& Network::get() {
  // Never freed: the hub's endpoints may still reach it while the process exits.
  static Network* network = new Network;
  return *network;
}

Network::Network() : config(netConfig()) {
  limits.maxFrameBytes = config.maxFrameBytes;
  limits.maxNesting = config.maxNesting;
  limits.maxNameBytes = config.maxNameBytes;
  limits.maxRequestBytes = config.maxRequestBytes;
  // The same setting bounds the request texts this process parses.
  morvel::setMaxRequestTextBytes(config.maxRequestBytes);
  threadEnded = ended_.get_future().share();
  if (config.tls) {
    // Made on a thread of their own: OpenSSL keeps per-thread state (its error queue, random
    // generators) for whichever thread calls it, and the first caller here may be any thread
    // of the process that never ends or never frees it. This one frees its state as it ends.
    std::thread([this] {
      serverTls = makeTlsContext(config, true, &serverTlsError);
      clientTls = makeTlsContext(config, false, &clientTlsError);
      OPENSSL_thread_stop();
    }).join();
  }
  std::random_device random;
  nonce = (std::uint64_t(random()) << 32) ^ random() ^
          static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  directory.reset(new NetDirectory(
      config, nonce, logLine,
      [this](std::uint32_t searchId, const String& name, const NetDirectory::Hosts& hosts) {
        post([this, searchId, name, hosts] { directoryFound(searchId, name, hosts); });
      }));
}

void stopAtExit() {
  Network& network = Network::get();
  network.io_.stop();
  network.directory->stop(kDirectoryRevokeSeconds);
  // With TLS the loop's thread holds OpenSSL state of its own, freed as the loop ends: wait
  // for that (no handler blocks, so it is quick), so that nothing is left at exit.
  if (network.config.tls)
    network.threadEnded.wait_for(std::chrono::seconds(1));
}

void Network::startThread() {
  std::call_once(threadOnce_, [this] {
    for (const std::string& problem : config.problems)
      logLine(problem);
    // The loop runs for the life of the process; it must not end when it is idle.
    work_.reset(
        new asio::executor_work_guard<asio::io_context::executor_type>(asio::make_work_guard(io_)));
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "lantraNet");
      io_.run();
      if (config.tls) {
        OPENSSL_thread_stop();
        ended_.set_value();
      }
    });
    thread_.detach();
    threadRunning_ = true;
    std::atexit(stopAtExit);
    post([this] {
      sweepTimer_.reset(new asio::steady_timer(io_));
      sweep();
    });
  });
}

void Network::sweep() {
  const auto now = Clock::now();
  for (auto it = searches_.begin(); it != searches_.end();) {
    if (std::chrono::duration<double>(now - it->second.started).count() > kSearchLifetime)
      forgetSearch(it++);
    else
      ++it;
  }
  // The oldest first: the sweep stops at the first that may still be answered.
  while (!queries_.empty() &&
         std::chrono::duration<double>(now - queries_.begin()->second.started).count() >
             kSearchLifetime)
    forgetQuery(queries_.begin());
  for (const std::string& line : peerLog.due(now))
    logLine(line);
  searchOwnNames();
  for (auto it = channelSearches_.begin(); it != channelSearches_.end();) {
    if (searches_.count(it->second) == 0)
      it = channelSearches_.erase(it);
    else
      ++it;
  }
  directory->served(servedNamesSource.load());
  sweepTimer_->expires_after(std::chrono::seconds(1));
  sweepTimer_->async_wait([this](const asio::error_code& error) {
    if (!error)
      sweep();
  });
}

void Network::serverAttached() {
  if (!config.enabled)
    return;
  std::call_once(listenOnce_, [this] { listen(); });
}

void Network::listen() {
  startThread();
  std::string error;
  asio::ip::address address;
  int port = config.serverPortSet ? config.serverPort : 7311;
  asio::error_code code;
  address = asio::ip::make_address(config.serverAddress, code);
  if (config.accessFileSet)
    access = AccessRules::readFile(config.accessFile);
  if (!config.listenProblem.empty()) {
    error = "cannot listen: " + config.listenProblem;
  } else if (!access.problems().empty()) {
    // A broken rule file never means "allow everyone": nothing is served on the network.
    for (const std::string& problem : access.problems())
      error += (error.empty() ? "cannot listen: " : "; ") + problem;
  } else if (config.tls && !serverTls) {
    // Never in the clear instead: no port at all.
    error = "cannot listen: " + serverTlsError;
  } else if (code) {
    error = "cannot listen: LANTRA_SERVER_ADDRESS=" + config.serverAddress +
            " is not a numeric address";
  } else {
    acceptor_.reset(new tcp::acceptor(io_));
    auto tryPort = [&](int candidate) {
      asio::error_code result;
      acceptor_->close(result);
      acceptor_->open(address.is_v6() ? tcp::v6() : tcp::v4(), result);
      if (!result)
        acceptor_->set_option(tcp::acceptor::reuse_address(true), result);
      if (!result)
        acceptor_->bind(tcp::endpoint(address, static_cast<unsigned short>(candidate)), result);
      if (!result)
        acceptor_->listen(asio::socket_base::max_listen_connections, result);
      return result;
    };
    code = tryPort(port);
    // The default port taken (another host on this machine): any free port will do, and
    // search answers carry it.
    if (code == asio::error::address_in_use && !config.serverPortSet)
      code = tryPort(0);
    if (code) {
      std::string settings;
      if (config.serverAddressSet)
        settings = "LANTRA_SERVER_ADDRESS=" + config.serverAddress;
      if (config.serverPortSet)
        settings += (settings.empty() ? "" : ", ") + std::string("LANTRA_SERVER_PORT=") +
                    std::to_string(port);
      error = "cannot listen on " + endpointText(address, port) +
              (settings.empty() ? "" : " (" + settings + ")") + ": " + code.message();
      acceptor_.reset();
    }
  }
  {
    std::lock_guard<std::mutex> guard(listenMutex_);
    listenDone_ = true;
    listenError_ = error;
    if (error.empty()) {
      listening_.address = address.to_string();
      listening_.port = acceptor_->local_endpoint().port();
    }
  }
  post([this, address] {
    if (acceptor_) {
      accept();
      startResponders(address);
      const ListenAddress listening = listenAddress();
      directory->listening(listening.address, listening.port);
      directory->served(servedNamesSource.load());
    }
    notify();
  });
}

void Network::notify() {
  ListenObserver observer;
  ListenAddress address;
  std::string error;
  {
    std::lock_guard<std::mutex> guard(listenMutex_);
    if (!listenDone_)
      return;
    if (observer_ == nullptr) {
      // The error is the observer's to say; with none, the log says it, once.
      if (!listenError_.empty() && !listenErrorLogged_) {
        listenErrorLogged_ = true;
        logLine(listenError_);
      }
      return;
    }
    observer = observer_;
    address = listening_;
    error = listenError_;
  }
  observer(address, error);
}

void Network::setObserver(ListenObserver observer) {
  bool done;
  {
    std::lock_guard<std::mutex> guard(listenMutex_);
    observer_ = observer;
    done = listenDone_;
  }
  if (done)
    post([this] { notify(); });
}

ListenAddress Network::listenAddress() {
  std::lock_guard<std::mutex> guard(listenMutex_);
  return listening_;
}

void Network::accept() {
  acceptor_->async_accept([this](const asio::error_code& error, tcp::socket socket) {
    if (error) {
      if (error == asio::error::operation_aborted)
        return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](const asio::error_code&) { accept(); });
      return;
    }
    asio::error_code ignored;
    tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string peer = endpointText(remote.address(), remote.port());
    if (acceptedFull()) {
      ++counters.peersRefused;
      logPeer(peer, "refused a connection from " + peer +
                        ": too many connections (LANTRA_MAX_CONNECTIONS=" +
                        std::to_string(config.maxConnections) + ")");
      // A TLS client could not read a plain frame.
      if (!config.tls) {
        Bytes frame = wire::encodeError("too many connections (LANTRA_MAX_CONNECTIONS=" +
                                        std::to_string(config.maxConnections) + ")");
        ssize_t sent =
            ::send(socket.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)sent;
      }
      socket.close(ignored);
    } else {
      auto connection = std::make_shared<Connection>(*this, true, peer);
      accepted_.insert(connection);
      ++counters.connectionsAccepted;
      ++counters.connectionsOpen;
      connection->startAccepted(std::move(socket));
    }
    accept();
  });
}

void Network::connectionClosed(Connection* connection) {
  --counters.connectionsOpen;
  listFailed(connection);
  for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
    if (it->get() == connection) {
      accepted_.erase(it);
      return;
    }
  }
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->second.get() == connection) {
      clients_.erase(it);
      return;
    }
  }
}

void Network::connectFailed(const std::string& message) {
  {
    std::lock_guard<std::mutex> guard(failureMutex_);
    ++failure_.count;
    failure_.message = message;
  }
  // Channels still looking for a server hear it: the host may be the one serving them.
  Hub::get().tellRefusal(message);
}

void Network::refusedBy(const std::string& peer) {
  Refusal& refusal = refusals_[peer];
  refusal.pause = refusal.pause == 0 ? 1.0 : std::min(refusal.pause * 2, 30.0);
  refusal.until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(refusal.pause));
}

ConnectFailure Network::lastFailure() {
  std::lock_guard<std::mutex> guard(failureMutex_);
  return failure_;
}

ConnectionPtr Network::clientConnection(const std::string& host, int port) {
  asio::error_code code;
  asio::ip::address address = asio::ip::make_address(host, code);
  if (code) {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, std::to_string(port), code);
    if (code || results.empty()) {
      logLine("cannot find host " + host + ": " + code.message());
      return ConnectionPtr();
    }
    address = results.begin()->endpoint().address();
  }
  const std::string key = endpointText(address, port);
  auto found = clients_.find(key);
  if (found != clients_.end())
    return found->second;
  auto refused = refusals_.find(key);
  if (refused != refusals_.end() && Clock::now() < refused->second.until)
    return ConnectionPtr();
  auto connection = std::make_shared<Connection>(*this, false, key);
  clients_[key] = connection;
  ++counters.connectionsOpen;
  connection->startConnect(tcp::endpoint(address, static_cast<unsigned short>(port)));
  return connection;
}

// ---------------------------------------------------------------------------------------------
// Searching

void Network::search(const String& name, SearchAnswer answer, Address client,
                     std::uint32_t channelId, bool every, bool askDirectory) {
  if (!config.enabled)
    return;
  startThread();
  post([this, name, answer, client, channelId, every, askDirectory] {
    startSearch(name, answer, client, channelId, every, askDirectory);
  });
}

void Network::searchOwn(std::vector<OwnSearch> searches, bool every) {
  if (!config.enabled || searches.empty())
    return;
  startThread();
  post([this, searches, every] {
    for (const OwnSearch& search : searches)
      startSearch(search.name, search.answer, 0, search.channelId, every, true);
  });
}

void Network::startSearch(const String& name, SearchAnswer answer, Address client,
                          std::uint32_t channelId, bool every, bool askDirectory) {
  std::uint32_t searchId = 0;
  // Client channels have an address; a search of this process's own (find) names itself by
  // a channel id alone.
  const auto key = std::make_pair(client, channelId);
  const bool keyed = client != 0 || channelId != 0;
  if (keyed) {
    auto previous = channelSearches_.find(key);
    if (previous != channelSearches_.end() && searches_.count(previous->second) != 0)
      searchId = previous->second;
  }
  if (searchId == 0) {
    searchId = ++nextSearchId_;
    if (searchId == 0)
      searchId = ++nextSearchId_;
    if (keyed)
      channelSearches_[key] = searchId;
  }
  PendingSearch& pending = searches_[searchId];
  pending.answer = answer;
  pending.started = Clock::now();
  pending.name = name;
  pending.every = every;
  // A new round after an answer: the channel wants a host again (its own went away).
  pending.answered = false;
  pending.firstDatagram.clear();
  sendSearchFrame(searchId, name);
  if (askDirectory)
    directory->search(searchId, name);
  if (config.searchAddresses.empty() || pending.queued)
    return;
  pending.queued = true;
  sendQueue_.push_back(searchId);
  if (!flushPosted_) {
    flushPosted_ = true;
    post([this] { flushSearches(); });
  }
}

// Each name this host starts serving is searched for once: another host answering it means
// two hosts serve one name, which clients are told of one by one; the host counts them.
void Network::searchOwnNames() {
  ServedNames source = servedNamesSource.load();
  if (source == nullptr)
    return;
  const ListenAddress own = listenAddress();  // the listening thread sets it
  if (own.port == 0)
    return;
  for (const std::string& name : source()) {
    if (!ownNamesSearched_.insert(name).second)
      continue;
    search(
        name,
        [this, name, own](const std::string& host, int port, Address, FoundBy) {
          if (port == own.port && (host == own.address || own.address == "0.0.0.0"))
            return;
          ++counters.namesServedElsewhere;
          if (elsewhereWarned_)
            return;
          elsewhereWarned_ = true;
          logLine("\"" + printable(name) + "\", served here, is also served by " + host + ":" +
                  std::to_string(port) +
                  " (names served elsewhere too are counted, not said again)");
        },
        0, 0, false, false);
  }
}

void Network::directoryFound(std::uint32_t searchId, const String& name,
                             const NetDirectory::Hosts& hosts) {
  auto pending = searches_.find(searchId);
  if (pending == searches_.end() || pending->second.answered)
    return;  // answered already, or given up
  // The first host that registered, unless it could not be reached: then the next, so that
  // a hung host whose lease lives on hides no name; none reachable, the first again.
  auto chosen = std::find_if(hosts.begin(), hosts.end(), [this](const auto& host) {
    asio::error_code code;
    asio::ip::address address = asio::ip::make_address(host.first, code);
    return !code && unreachable_.count(endpointText(address, host.second)) == 0;
  });
  if (chosen == hosts.end())
    chosen = hosts.begin();
  ConnectionPtr connection =
      chosen == hosts.end() ? ConnectionPtr() : clientConnection(chosen->first, chosen->second);
  if (connection) {
    asio::error_code code;
    const asio::ip::address address = asio::ip::make_address(chosen->first, code);
    if (!code && pending->second.named.size() < 16)
      pending->second.named.insert(endpointText(address, chosen->second));
    wire::SearchFrame frame;
    frame.searchId = searchId;
    frame.name = name;
    connection->queueFrame(wire::encodeSearch(frame));
  }
}

void Network::sendSearchFrame(std::uint32_t searchId, const String& name) {
  for (const HostPort& server : config.servers) {
    ConnectionPtr connection = clientConnection(server.host, server.port);
    if (connection) {
      wire::SearchFrame frame;
      frame.searchId = searchId;
      frame.name = name;
      connection->queueFrame(wire::encodeSearch(frame));
    }
  }
}

// Sends one datagram of the names waiting, then lets the loop read answers before the next:
// reading never waits behind a whole burst.
void Network::flushSearches() {
  flushPosted_ = false;
  const Clock::time_point now = Clock::now();
  // A name sent a second ago and not answered no longer holds back others.
  while (!sent_.empty() && now - sent_.front().first >= std::chrono::seconds(1)) {
    auto found = searches_.find(sent_.front().second);
    if (found != searches_.end() && found->second.inFlight &&
        found->second.lastSent <= sent_.front().first) {
      found->second.inFlight = false;
      --inFlight_;
    }
    sent_.pop_front();
  }
  openSearchSocket();
  std::vector<wire::SearchEntry> entries;
  while (!sendQueue_.empty() && inFlight_ < kMaxUnansweredNames) {
    auto found = searches_.find(sendQueue_.front());
    if (found == searches_.end() || !found->second.queued) {
      sendQueue_.pop_front();
      continue;
    }
    PendingSearch& pending = found->second;
    entries.push_back(wire::SearchEntry{found->first, pending.name});
    if (entries.size() > 1 &&
        wire::searchBatchBytes(entries) + wire::searchPaddingFor(entries) > wire::kMaxSearchBytes) {
      entries.pop_back();
      break;
    }
    sendQueue_.pop_front();
    pending.queued = false;
    if (!pending.inFlight) {
      pending.inFlight = true;
      ++inFlight_;
    }
    pending.lastSent = now;
    sent_.emplace_back(now, found->first);
  }
  if (!entries.empty() && searchSocket_) {
    wire::SearchBatch batch;
    batch.nonce = nonce;
    batch.padding = wire::searchPaddingFor(entries);
    batch.entries = std::move(entries);
    const Bytes bytes = wire::encodeSearchBatch(batch);
    for (const std::string& text : config.searchAddresses) {
      asio::error_code code;
      asio::ip::address address = asio::ip::make_address(text, code);
      if (code || !address.is_v4())
        continue;
      searchSocket_->send_to(asio::buffer(bytes),
                             udp::endpoint(address, static_cast<unsigned short>(config.searchPort)),
                             0, code);
    }
  }
  if (sendQueue_.empty())
    return;
  flushPosted_ = true;
  if (inFlight_ < kMaxUnansweredNames) {
    post([this] { flushSearches(); });
    return;
  }
  // Full: try again when answers may have freed room.
  if (!flushTimer_)
    flushTimer_.reset(new asio::steady_timer(io_));
  flushTimer_->expires_after(std::chrono::milliseconds(50));
  flushTimer_->async_wait([this](const asio::error_code& error) {
    if (!error)
      flushSearches();
  });
}

void Network::askReceiveBuffer(udp::socket& socket) {
  asio::error_code code;
  socket.set_option(asio::socket_base::receive_buffer_size(
                        static_cast<int>(std::min<std::size_t>(config.searchBufferBytes, INT_MAX))),
                    code);
  asio::socket_base::receive_buffer_size given;
  socket.get_option(given, code);
  // Linux reports twice what it keeps for the data, so the comparison is generous.
  if (!code && static_cast<std::size_t>(given.value()) < config.searchBufferBytes &&
      !bufferWarned_) {
    bufferWarned_ = true;
    logLine("the search sockets asked for a receive buffer of " +
            std::to_string(config.searchBufferBytes) +
            " bytes (LANTRA_SEARCH_BUFFER_BYTES) and got " + std::to_string(given.value()) +
            ": bursts of searches may be dropped; raise net.core.rmem_max");
  }
}

void Network::openSearchSocket() {
  if (searchSocket_)
    return;
  asio::error_code code;
  auto socket = std::make_unique<udp::socket>(io_);
  socket->open(udp::v4(), code);
  if (!code)
    socket->set_option(asio::socket_base::broadcast(true), code);
  if (!code)
    socket->bind(udp::endpoint(udp::v4(), 0), code);
  if (code) {
    logLine("cannot open the search socket: " + code.message());
    return;
  }
  askReceiveBuffer(*socket);
  searchSocket_ = std::move(socket);
  replyBuffer_.resize(2048);
  receiveReplies();
}

void Network::receiveReplies() {
  searchSocket_->async_receive_from(asio::buffer(replyBuffer_), replyFrom_,
                                    [this](const asio::error_code& error, std::size_t count) {
                                      if (error == asio::error::operation_aborted)
                                        return;
                                      if (!error)
                                        takeReply(replyBuffer_.data(), count, replyFrom_);
                                      receiveReplies();
                                    });
}

void Network::takeReply(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  if (wire::datagramKind(data, size) != wire::datagramReply)
    return;
  auto hostOf = [&from](const std::string& address) {
    if (address.empty() || address == "0.0.0.0" || address == "::")
      return from.address().to_string();
    return address;
  };
  try {
    if (wire::datagramVersion(data, size) == wire::kSearchVersion2) {
      wire::ReplyBatch reply = wire::decodeReplyBatch(data, size);
      if (reply.nonce != nonce)
        return;
      const std::string host = hostOf(reply.address);
      for (const wire::ReplyEntry& entry : reply.entries)
        searchAnswered(entry.searchId, host, reply.port, entry.serverId, true);
    } else {
      wire::ReplyDatagram reply = wire::decodeReplyDatagram(data, size);
      if (reply.nonce == nonce)
        searchAnswered(reply.searchId, hostOf(reply.address), reply.port, reply.serverId, true);
    }
  } catch (const wire::WireError&) {
    ++counters.framesRefused;
  }
}

void Network::searchAnswered(std::uint32_t searchId, const std::string& host, int port,
                             Address serverId, bool datagram) {
  auto found = searches_.find(searchId);
  if (found == searches_.end())
    return;
  PendingSearch& pending = found->second;
  if (pending.inFlight) {
    pending.inFlight = false;
    --inFlight_;
  }
  pending.queued = false;
  const bool v6 = host.find(':') != std::string::npos;
  const std::string where = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const FoundBy by =
      !datagram && pending.named.count(where) != 0 ? FoundBy::directory : FoundBy::search;
  if (pending.every) {
    if (!pending.seen.insert(where).second)
      return;
    SearchAnswer answer = pending.answer;
    answer(host, port, serverId, by);
    return;
  }
  if (pending.answered) {
    // The first answer is kept; a second host serving the name is said once per name.
    if (datagram && !pending.firstDatagram.empty() && where != pending.firstDatagram &&
        duplicatesTold_.size() < 4096 && duplicatesTold_.insert(pending.name).second)
      logLine("\"" + printable(pending.name) + "\" is served by " + pending.firstDatagram +
              " and by " + where + "; using " + pending.firstDatagram);
    return;
  }
  pending.answered = true;
  if (datagram)
    pending.firstDatagram = where;
  SearchAnswer answer = std::move(pending.answer);
  pending.answer = nullptr;
  answer(host, port, serverId, by);
}

// The broadcast address of the interface that has address, if any.
bool broadcastOf(const asio::ip::address_v4& address, asio::ip::address_v4* broadcast) {
  if ((address.to_uint() >> 24) == 127) {
    *broadcast = asio::ip::address_v4(0x7fffffffu);
    return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool found = false;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        entry->ifa_netmask == nullptr)
      continue;
    const std::uint32_t own =
        ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    if (own != address.to_uint())
      continue;
    const std::uint32_t mask =
        ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    *broadcast = asio::ip::address_v4(own | ~mask);
    found = true;
  }
  freeifaddrs(list);
  return found;
}

void Network::startResponders(const asio::ip::address& address) {
  if (config.searchPort == 0)
    return;
  std::vector<asio::ip::address> binds{address};
  asio::ip::address_v4 broadcast;
  if (address.is_v4() && !address.is_unspecified() && broadcastOf(address.to_v4(), &broadcast))
    binds.push_back(broadcast);
  for (const asio::ip::address& bind : binds) {
    asio::error_code code;
    auto socket = std::make_unique<udp::socket>(io_);
    socket->open(bind.is_v6() ? udp::v6() : udp::v4(), code);
    if (!code)
      socket->set_option(asio::socket_base::reuse_address(true), code);
    if (!code)
      socket->bind(udp::endpoint(bind, static_cast<unsigned short>(config.searchPort)), code);
    if (code) {
      logLine("cannot answer searches on " + endpointText(bind, config.searchPort) + ": " +
              code.message());
      continue;
    }
    askReceiveBuffer(*socket);
    responders_.push_back(std::move(socket));
    respond(*responders_.back());
  }
}

// What a host's answer to one search datagram gathers: the names found, until every name
// has been settled; its replies never carry more bytes than the search did.
struct Network::AnswerBatch {
  std::uint8_t version = 0;
  std::uint64_t nonce = 0;
  udp::endpoint target;
  std::size_t budget = 0;
  std::size_t unsettled = 0;
  std::vector<wire::ReplyEntry> found;
};

void Network::respond(udp::socket& socket) {
  auto buffer = std::make_shared<Bytes>(2048);
  auto from = std::make_shared<udp::endpoint>();
  socket.async_receive_from(
      asio::buffer(*buffer), *from,
      [this, &socket, buffer, from](const asio::error_code& error, std::size_t count) {
        if (error == asio::error::operation_aborted)
          return;
        if (!error)
          answerSearch(buffer->data(), count, *from);
        respond(socket);
      });
}

bool Network::allowSearchFrom(const asio::ip::address& source) {
  const Clock::time_point now = Clock::now();
  if (now - sourceWindow_ >= std::chrono::seconds(1)) {
    sourceWindow_ = now;
    sourceCounts_.clear();
  }
  auto found = sourceCounts_.find(source);
  if (found == sourceCounts_.end()) {
    if (sourceCounts_.size() >= kMaxSearchSources)
      return false;
    found = sourceCounts_.emplace(source, 0).first;
  }
  return ++found->second <= config.searchAnswersPerSecond;
}

void Network::answerSearch(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  if (wire::datagramKind(data, size) != wire::datagramSearch)
    return;
  auto batch = std::make_shared<AnswerBatch>();
  batch->version = wire::datagramVersion(data, size);
  batch->target = from;
  batch->budget = size;
  std::vector<wire::SearchEntry> entries;
  try {
    if (batch->version == wire::kSearchVersion2) {
      wire::SearchBatch search = wire::decodeSearchBatch(data, size, limits);
      batch->nonce = search.nonce;
      entries = std::move(search.entries);
    } else {
      wire::SearchDatagram search = wire::decodeSearchDatagram(data, size, limits);
      batch->nonce = search.nonce;
      entries.push_back(wire::SearchEntry{search.searchId, search.name});
    }
  } catch (const wire::WireError& e) {
    ++counters.framesRefused;
    const std::string sender = endpointText(from.address(), from.port());
    logPeer(sender, "refused a search datagram from " + sender + ": " + e.what());
    return;
  }
  // A process never answers itself over the network: its clients take in-process servers
  // straight from the hub.
  if (batch->nonce == nonce || entries.empty())
    return;
  if (!allowSearchFrom(from.address())) {
    ++counters.searchesLimited;
    return;
  }
  batch->unsettled = entries.size() + 1;  // one more, settled below, once all are asked
  for (const wire::SearchEntry& entry : entries) {
    const std::uint32_t searchId = entry.searchId;
    localQuery(
        entry.name,
        [this, batch, searchId](Address server) {
          batch->found.push_back(wire::ReplyEntry{searchId, server});
          settleBatch(batch);
        },
        [this, batch] { settleBatch(batch); });
  }
  settleBatch(batch);
}

void Network::settleBatch(const std::shared_ptr<AnswerBatch>& batch) {
  if (--batch->unsettled != 0 || batch->found.empty())
    return;
  openSearchSocket();
  if (!searchSocket_)
    return;
  ListenAddress listening = listenAddress();
  const auto port = static_cast<std::uint16_t>(listening.port);
  asio::error_code ignored;
  if (batch->version != wire::kSearchVersion2) {
    // An old client's search names one name and gets one small answer.
    wire::ReplyDatagram reply;
    reply.nonce = batch->nonce;
    reply.searchId = batch->found.front().searchId;
    reply.serverId = batch->found.front().serverId;
    reply.port = port;
    reply.address = listening.address;
    searchSocket_->send_to(asio::buffer(wire::encodeReplyDatagram(reply)), batch->target, 0,
                           ignored);
    return;
  }
  // As many answers as fit, in as few datagrams as fit, within the search's own size.
  const std::size_t empty = wire::replyBatchBytes(listening.address.size(), 0);
  std::size_t left = batch->budget;
  std::size_t next = 0;
  while (next < batch->found.size() && left > empty) {
    std::size_t count =
        std::min<std::size_t>({batch->found.size() - next, (left - empty) / wire::kReplyEntryBytes,
                               (wire::kMaxSearchBytes - empty) / wire::kReplyEntryBytes});
    if (count == 0)
      break;
    wire::ReplyBatch reply;
    reply.nonce = batch->nonce;
    reply.port = port;
    reply.address = listening.address;
    reply.entries.assign(batch->found.begin() + next, batch->found.begin() + next + count);
    const Bytes bytes = wire::encodeReplyBatch(reply);
    searchSocket_->send_to(asio::buffer(bytes), batch->target, 0, ignored);
    left -= bytes.size();
    next += count;
  }
}

void Network::localQuery(const String& name, std::function<void(Address)> answer,
                         std::function<void()> notFound) {
  const Clock::time_point now = Clock::now();
  if (now - queryWindow_ >= std::chrono::seconds(1)) {
    queryWindow_ = now;
    queriesInWindow_ = 0;
  }
  if (++queriesInWindow_ > kQueriesPerSecond) {
    ++counters.framesRefused;
    if (notFound)
      notFound();
    return;
  }
  if (searcher_ == 0)
    searcher_ = Hub::get().attach(Hub::clientSide, std::make_shared<SearcherPort>(), true);
  // What an unanswered search keeps: its answer (which holds the name) and the entry.
  const std::size_t bytes = 2 * name.size() + 256;
  while (!queries_.empty() &&
         (queries_.size() >= kMaxQueries || queryBytes_ + bytes > kMaxQueryBytes))
    forgetQuery(queries_.begin());
  const std::uint32_t token = ++nextQuery_;
  Query& query =
      queries_.emplace_hint(queries_.end(), token, Query{std::move(answer), now, {}, 0, bytes})
          ->second;
  query.notFound = std::move(notFound);
  queryBytes_ += bytes;
  for (Address server : Hub::get().servers()) {
    Message search(Message::search);
    search.channelId = token;
    search.name = name;
    search.flag = true;  // say so when not found: the query is then over at once
    if (Hub::get().send(searcher_, server, std::move(search)))
      ++query.unanswered;
  }
  if (query.unanswered == 0)
    localAnswered(token, 0, false);
}

void Network::localAnswered(std::uint32_t token, Address server, bool found) {
  auto query = queries_.find(token);
  if (query == queries_.end())
    return;
  if (!found && query->second.unanswered > 1) {
    --query->second.unanswered;
    return;
  }
  auto answer = std::move(query->second.answer);
  if (found)
    query->second.notFound = nullptr;
  forgetQuery(query);  // not found: its notFound runs
  if (found)
    answer(server);
}

void Network::list(const std::string& host, int port,
                   std::function<void(bool, const std::vector<std::string>&)> answer) {
  ConnectionPtr connection = clientConnection(host, port);
  if (!connection || connection->isClosed()) {
    answer(false, {});
    return;
  }
  const std::uint32_t listId = ++nextList_;
  lists_[listId] = PendingList{std::move(answer), connection.get()};
  connection->queueFrame(wire::encodeList(listId));
}

void Network::listAnswered(const wire::ListReplyFrame& reply) {
  auto found = lists_.find(reply.listId);
  if (found == lists_.end())
    return;
  auto answer = std::move(found->second.answer);
  lists_.erase(found);
  answer(true, reply.names);
}

void Network::listFailed(Connection* connection) {
  for (auto it = lists_.begin(); it != lists_.end();) {
    if (it->second.connection == connection) {
      auto answer = std::move(it->second.answer);
      it = lists_.erase(it);
      answer(false, {});
    } else {
      ++it;
    }
  }
}

bool Network::ping(double timeOut) {
  if (!threadRunning_)
    return true;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  post([done] { done->set_value(); });
  return future.wait_for(std::chrono::duration<double>(timeOut)) == std::future_status::ready;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The hub's hooks and the public functions

void netServerAttached() {
  Network::get().serverAttached();
}

void netSearchRemote(Address client, std::uint32_t channelId, const String& name) {
  Network& network = Network::get();
  if (!network.config.enabled)
    return;
  network.search(
      name,
      [client, channelId](const std::string& host, int port, Address serverId, FoundBy) {
        ConnectionPtr connection = Network::get().clientConnection(host, port);
        if (!connection || connection->isClosed())
          return;
        Message reply(Message::searchReply);
        reply.channelId = channelId;
        reply.flag = true;
        Hub::get().send(connection->proxyFor(serverId), client, std::move(reply));
      },
      client, channelId);
}

ListenAddress getListenAddress() {
  return Network::get().listenAddress();
}

void setListenObserver(ListenObserver observer) {
  Network::get().setObserver(observer);
}

bool networkEnabled() {
  const NetConfig& config = netConfig();
  // Switched off, the network's thread never starts to say what could not be read: say it here.
  static std::once_flag told;
  if (!config.enabled)
    std::call_once(told, [&config] {
      for (const std::string& problem : config.problems)
        logLine(problem);
    });
  return config.enabled;
}

bool pingNetworkLoop(double timeOut) {
  return Network::get().ping(timeOut);
}

NetworkCounters getNetworkCounters() {
  const Counters& counters = Network::get().counters;
  NetworkCounters result;
  result.connectionsOpen = counters.connectionsOpen;
  result.connectionsAccepted = counters.connectionsAccepted;
  result.bytesIn = counters.bytesIn;
  result.bytesOut = counters.bytesOut;
  result.framesRefused = counters.framesRefused;
  result.peersRefused = counters.peersRefused;
  result.searchesLimited = counters.searchesLimited;
  result.namesServedElsewhere = counters.namesServedElsewhere;
  Network& network = Network::get();
  if (network.directory && network.directory->enabled()) {
    const NetDirectory::Figures directory = network.directory->figures();
    result.directoryEnabled = true;
    result.directoryReachable = directory.reachable;
    result.directoryNamesRegistered = directory.registered;
    result.directoryErrors = directory.errors;
  }
  return result;
}

namespace {

// The channel id under which one find of this process searches through all its rounds.
std::uint32_t nextOwnSearch() {
  static std::atomic<std::uint32_t> next{0};
  std::uint32_t id = ++next;
  return id != 0 ? id : ++next;
}

// "host:port", with an IPv6 host in brackets.
std::string hostPortText(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Clock::time_point deadlineAfter(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

}  // namespace

std::vector<std::vector<FoundHost>> findRemoteNames(const std::vector<std::string>& names,
                                                    double timeOut, bool every) {
  std::vector<std::vector<FoundHost>> none(names.size());
  Network& network = Network::get();
  if (!network.config.enabled || names.empty())
    return none;
  struct Found {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::vector<FoundHost>> where;  // guarded by mutex
    std::size_t left = 0;                       // names not answered yet; guarded by mutex
  };
  auto found = std::make_shared<Found>();
  found->where.resize(names.size());
  found->left = names.size();
  const Clock::time_point deadline = deadlineAfter(timeOut);
  // Each name keeps one search id through all its rounds, so that a late answer counts.
  std::vector<std::uint32_t> ownIds;
  for (std::size_t i = 0; i < names.size(); ++i)
    ownIds.push_back(nextOwnSearch());
  // Datagrams may be lost, and a host may only now be starting: the names not answered yet
  // are searched again, together, after a pause that grows from 100 ms to 1 s. A pause in
  // which answers came sends nothing: the hosts are busy answering, and a storm of searches
  // slows itself down instead of feeding on itself.
  const auto answer = [found, every](std::size_t i) {
    return [found, every, i](const std::string& host, int port, Address, FoundBy by) {
      const std::string text = hostPortText(host, port);
      std::lock_guard<std::mutex> guard(found->mutex);
      std::vector<FoundHost>& hosts = found->where[i];
      if (std::any_of(hosts.begin(), hosts.end(),
                      [&](const FoundHost& known) { return known.host == text; }))
        return;
      if (!every && !hosts.empty())
        return;
      if (hosts.empty())
        --found->left;
      hosts.push_back(FoundHost{text, by});
      found->answered.notify_all();
    };
  };
  double pause = 0.1;
  bool answering = false;
  for (;;) {
    std::vector<Network::OwnSearch> searches;
    std::size_t left = 0;
    {
      std::lock_guard<std::mutex> guard(found->mutex);
      left = found->left;
      for (std::size_t i = 0; i < names.size() && !answering; ++i) {
        if (every || found->where[i].empty())
          searches.push_back(Network::OwnSearch{names[i], answer(i), ownIds[i]});
      }
    }
    network.searchOwn(std::move(searches), every);
    Clock::time_point next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(pause));
    if (next > deadline)
      next = deadline;
    std::unique_lock<std::mutex> lock(found->mutex);
    if (every) {
      lock.unlock();
      std::this_thread::sleep_until(next);
    } else {
      if (found->answered.wait_until(lock, next, [&] { return found->left == 0; }))
        return found->where;
      answering = found->left < left;
      lock.unlock();
    }
    if (Clock::now() >= deadline)
      break;
    if (!answering)
      pause = pause * 2 < 1.0 ? pause * 2 : 1.0;
  }
  if (every) {
    // Answers already read are in; the loop takes them before this.
    network.ping(1.0);
  }
  std::lock_guard<std::mutex> guard(found->mutex);
  return found->where;
}

std::string findRemote(const std::string& name, double timeOut) {
  const std::vector<FoundHost> hosts = findRemoteNames({name}, timeOut).front();
  return hosts.empty() ? std::string() : hosts.front().host;
}

std::vector<std::string> findRemoteAll(const std::string& name, double timeOut) {
  const std::vector<FoundHost> hosts = findRemoteNames({name}, timeOut, true).front();
  std::vector<std::string> where;
  for (const FoundHost& host : hosts)
    where.push_back(host.host);
  return where;
}

bool listRemote(const std::string& hostPort, double timeOut, std::vector<std::string>* names) {
  Network& network = Network::get();
  if (!network.config.enabled)
    return false;
  HostPort target;
  try {
    target = parseHostPort(hostPort);
  } catch (const std::invalid_argument&) {
    return false;
  }
  network.startThread();
  auto result = std::make_shared<std::promise<std::pair<bool, std::vector<std::string>>>>();
  auto future = result->get_future();
  network.post([&network, target, result] {
    network.list(target.host, target.port, [result](bool ok, const std::vector<std::string>& list) {
      result->set_value(std::make_pair(ok, list));
    });
  });
  if (future.wait_for(std::chrono::duration<double>(timeOut)) != std::future_status::ready)
    return false;
  auto answer = future.get();
  if (answer.first && names != nullptr)
    *names = answer.second;
  return answer.first;
}

ConnectFailure lastConnectFailure() {
  return Network::get().lastFailure();
}

void setServedNamesSource(ServedNames source) {
  servedNamesSource = source;
}

}  // namespace lantra
}  // namespace tarvic
