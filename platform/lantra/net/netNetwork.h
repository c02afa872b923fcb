// The network road of the channel-protocol library: one TCP port for all the process's
// server contexts, one connection per server host for all its clients, search datagrams,
// heart-beats. The hub stays the only way between contexts: an accepted connection stands on
// the hub for each remote client context that talks through it, and a client connection
// attaches a proxy for each remote server context it reaches.
//
// Threads. One I/O thread at a time runs every socket, timer and table of the network: the loop
// thread ("lantraNet") and the serving pool's threads take turns (servePool.h), so that the
// thread that read a request serves it; with TLS the loop thread alone.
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
#ifndef LANTRA_NETNETWORK_H
#define LANTRA_NETNETWORK_H

#include "netAccess.h"
#include "netCommon.h"
#include "netDirectory.h"
#include "netLogLimit.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

class Network {
 public:
  static Network& get();

  Network();
  // A network of its own settings, whose loop the caller runs (the tests of the byte pipe).
  explicit Network(const NetConfig& settings);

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
  void post(std::function<void()> work) { asio::post(io, std::move(work)); }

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

  asio::io_context io;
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
  // Asks the in-process server contexts for the names of one search datagram, one message
  // per context for all of them; each name settles batch once, found or not.
  void localQueryMany(const std::shared_ptr<AnswerBatch>& batch,
                      const std::vector<wire::SearchEntry>& entries);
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
  Address manySearcher_ = 0;  // the same, for the names of search datagrams
  struct Query {
    std::function<void(Address)> answer;
    Clock::time_point started;
    std::function<void()> notFound;
    std::size_t unanswered = 0;  // contexts asked that have not said no
    std::size_t bytes = 0;
    // A name of a search datagram: answered into its batch, under the searcher's id.
    std::shared_ptr<AnswerBatch> batch;
    std::uint32_t searchId = 0;
  };
  // A query forgotten unanswered (too old, or pushed out by newer ones) is over as not found,
  // so that what waits for it behind a connection's earlier frames goes on.
  void forgetQuery(std::map<std::uint32_t, Query>::iterator query) {
    queryBytes_ -= query->second.bytes;
    auto notFound = std::move(query->second.notFound);
    auto batch = std::move(query->second.batch);
    queries_.erase(query);
    if (notFound)
      notFound();
    if (batch)
      settleBatch(batch);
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

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETNETWORK_H
