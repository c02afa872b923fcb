// The client side of the channel-protocol library: one ClientContext with its own thread,
// the Channel and ChannelRPC proxies it hands to user code, and their connection state.
// A proxy never holds a server object: it talks to the server context it found through
// Messages on the hub, by channel id and request id.
// Ownership: ClientFactory holds the context from start() to stop(). The context holds its
// channels until they are destroyed or the context stops; a channel holds its RPC proxies
// until they are destroyed or finished; proxies refer to the context only through its queue,
// and its hub endpoint only watches it.
// Threads: the context's thread ("lantraClient") runs the search timers, handles every
// message from servers and makes the call-backs to user requesters, with these exceptions:
// the answers that the interfaces make inside the call (channelCreated in createChannel,
// refusals); the in-process road, whose answers come on the answering thread; and the network
// road. There a connected request object's requests are encoded and written to the socket
// by the caller's thread, and an answer is handed to requestDone by the network thread that
// read it, when nothing of its channel waits on the client thread before it (else it queues
// as every other message does). A requester whose requestDone once took longer than 10 ms
// has its later answers delivered from the client thread, so that it holds the network
// thread, which reads every connection of the process, at most once. The network thread
// only tries a channel's deliverMutex: while it is taken, the answer queues.
//
// Lock order (a lock on the left may be held while taking one on its right, never the other
// way): ClientChannel::deliverMutex -> ClientChannel::stateMutex_ or ClientRPC::stateMutex_
// -> ClientContext::channelsMutex_ -> the hub's, the work queue's and the registry's mutexes
// -> a network connection's write mutex. The caller's thread writes a request holding none of
// these.
// Only deliverMutex is held while user code runs: it is taken around every call-back of a
// channel and of its RPC proxies and by their destroy(), so that once destroy() has returned
// no call-back follows; it is recursive, since a call-back may destroy. All other mutexes are
// leaves towards user code.
#ifndef LANTRA_CLIENTCONTEXT_H
#define LANTRA_CLIENTCONTEXT_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "directRoad.h"
#include "lantra/channel.h"
#include "morvel/lock.h"
#include "tarvic/tarvicFewPointers.h"
#include "tarvic/tarvicThread.h"
#include "transport.h"
#include "workQueue.h"

namespace tarvic {
namespace lantra {

class ClientContext;
class ClientChannel;
class ClientRPC;
typedef WorkQueue<ClientContext> ClientQueue;
typedef std::shared_ptr<ClientQueue> ClientQueuePtr;
typedef std::shared_ptr<ClientChannel> ClientChannelPtr;
typedef std::shared_ptr<ClientRPC> ClientRPCPtr;

// The client's own failure texts, which requesters compare against.
constexpr char kClientStopped[] = "lantra client stopped";
constexpr char kChannelDestroyed[] = "channel destroyed";
constexpr char kChannelDisconnected[] = "channel disconnected";
constexpr char kChannelNotConnected[] = "channel not connected";
constexpr char kRequestObjectDestroyed[] = "request object destroyed";

// On a server of this process the proxy takes the in-process road (directRoad.h): request()
// runs through the server side on the caller's thread and directAnswer() delivers the
// answer on the thread that answers. Otherwise requests go as Messages: once the request
// object is connected, from the caller's thread straight to the server's endpoint (on the
// network, its connection's socket); before that through the client thread.
class ClientRPC : public ChannelRPC,
                  public DirectAnswer,
                  public std::enable_shared_from_this<ClientRPC> {
 public:
  ClientRPC(const ClientChannelPtr& channel, std::uint32_t id,
            const ChannelRPCRequester::shared_pointer& requester, const String& requesterName,
            const PVStructurePtr& pvRequest);

  // Sends a copy of pvArgument to the server: on the in-process road and, once connected,
  // on the network road at once, else through the client thread. On a destroyed request
  // object nothing happens.
  void request(const PVStructurePtr& pvArgument, bool lastRequest) override;
  // Withdraws the request object from the server; no call-back follows.
  void destroy() override;
  // A mutex of this proxy alone, for callers that group calls.
  void lock() override;
  void unlock() override;
  String getRequesterName() override;
  void message(const String& text, MessageType messageType) override;

  // An answer of the in-process road, on the answering thread.
  void directAnswer(const Status& status, const PVStructurePtr& response) override;
  // The server's end while connected to a server of this process (client thread).
  void setDirect(const DirectRPCPtr& direct);
  DirectRPCPtr takeDirect();

  // Marks the proxy destroyed and lets go of the requester, without call-backs.
  // REQUIRES: the channel's deliverMutex is held, or no call-back can be in progress.
  void forget();
  // The last request has been answered: the request object is gone on the server, and every
  // later request is answered at once with "request object destroyed". The requester is
  // then only watched, so that it and this proxy do not keep each other alive.
  // REQUIRES: as forget().
  void finish();
  bool isFinished();
  bool isDestroyed();
  // The requester while the proxy is live, else null.
  ChannelRPCRequester::shared_pointer liveRequester();

  // Constant after construction.
  const ClientChannelPtr channel;
  const std::uint32_t id;
  const String requesterName;
  // The requester's own structure, not a copy: each creation of the request object on a
  // server sends a copy of it as it is then (a channel idle for months costs no copy).
  const PVStructurePtr pvRequest;

  // The caller's road to a server that gave no in-process end: from the next request on the
  // caller sends it itself (client thread). remote: the server's endpoint is a network proxy,
  // which encodes within the send.
  void openRoad(Address from, Address server, bool remote);
  // Closes that road and returns how many requests are still unanswered (client thread).
  int closeRoad();
  // Counts the answer to one request; true when it was the last one and the request object
  // is done (any thread, under the channel's deliverMutex).
  bool countAnswer();
  // The client thread counts a request it sends (add), or takes the count back when the
  // send failed.
  void countRequest(bool lastRequest, bool add);
  // The client thread is done with one request posted by request().
  void requestHandled();
  // True when an answer from server may be delivered on the thread that read it: the road
  // is open to server, no request of this proxy waits on the client thread and its requester
  // has not been slow.
  bool answersHere(Address server);
  void markSlow() { slow_.store(true, std::memory_order_relaxed); }
  bool hasLastSent();

  // Used by the client thread only.
  bool createSent = false;  // createRPC sent on the current connection
  bool connected = false;   // the server answered it with success

 private:
  morvel::PlainMutex stateMutex_;
  // Guarded by stateMutex_.
  bool destroyed_ = false;
  bool finished_ = false;
  bool lastSent_ = false;          // a request with lastRequest went out
  int outstanding_ = 0;            // requests sent and not yet answered
  int queuedRequests_ = 0;         // requests posted to the client thread and not yet sent
  Address roadFrom_ = 0;           // the client context, while the caller's road is open
  Address roadServer_ = 0;         // the server's endpoint, while the caller's road is open
  bool roadRemote_ = false;        // that endpoint is a network proxy
  std::atomic<bool> slow_{false};  // its requestDone once held the network thread too long
  // The mutex of lock(), made by its first call: few callers group calls, and an idle proxy
  // need not carry one. Once made it stays until the proxy is freed.
  std::unique_ptr<morvel::Mutex> userMutex_;
  // Also written only under the channel's deliverMutex once the proxy is handed out, so
  // that a call-back reads it under that alone.
  ChannelRPCRequester::shared_pointer requester_;
  DirectRPCPtr direct_;
  std::weak_ptr<ChannelRPCRequester> finishedRequester_;
  // The last argument copy of the in-process road, refilled by the next request once the
  // server has let go of it (morvel::deepCopyInto).
  PVStructurePtr spareArgument_;
};

class ClientChannel : public Channel, public std::enable_shared_from_this<ClientChannel> {
 public:
  ClientChannel(const ClientQueuePtr& queue, const ChannelProvider::shared_pointer& provider,
                const String& channelName, const ChannelRequester::shared_pointer& requester,
                const String& requesterName, short priority, std::uint32_t id);

  String getRequesterName() override { return requesterName; }
  void message(const String& text, MessageType messageType) override;
  // Destroys the server-side channel and this channel's RPC proxies; no call-back follows,
  // not even DESTROYED. A second call does nothing.
  void destroy() override;

  std::shared_ptr<ChannelProvider> getProvider() override { return provider; }
  // "inproc:<server context address>" while connected, else "".
  String getRemoteAddress() override;
  ConnectionState getConnectionState() override;
  String getChannelName() override { return channelName; }
  // Null once destroyed.
  std::shared_ptr<ChannelRequester> getChannelRequester() override;
  bool isConnected() override;
  // Answered at once with an error status: this client carries RPC only.
  void getField(const GetFieldRequester::shared_pointer& requester,
                const String& subField) override;
  // Throws std::runtime_error: this client carries RPC only.
  AccessRights getAccessRights(const PVFieldPtr& pvField) override;
  ChannelProcess::shared_pointer createChannelProcess(
      const ChannelProcessRequester::shared_pointer& channelProcessRequester,
      const PVStructurePtr& pvRequest) override;
  ChannelGet::shared_pointer createChannelGet(
      const ChannelGetRequester::shared_pointer& channelGetRequester,
      const PVStructurePtr& pvRequest) override;
  ChannelPut::shared_pointer createChannelPut(
      const ChannelPutRequester::shared_pointer& channelPutRequester,
      const PVStructurePtr& pvRequest) override;
  ChannelPutGet::shared_pointer createChannelPutGet(
      const ChannelPutGetRequester::shared_pointer& channelPutGetRequester,
      const PVStructurePtr& pvRequest) override;
  // Returns the proxy at once; channelRPCConnect follows from the client thread when the
  // server has made the request object, which happens once the channel is connected.
  // On a destroyed or stopped channel the refusal comes inside the call, with null.
  ChannelRPC::shared_pointer createChannelRPC(
      const ChannelRPCRequester::shared_pointer& channelRPCRequester,
      const PVStructurePtr& pvRequest) override;
  MonitorPtr createMonitor(const std::shared_ptr<MonitorRequester>& monitorRequester,
                           const PVStructurePtr& pvRequest) override;
  ChannelArray::shared_pointer createChannelArray(
      const ChannelArrayRequester::shared_pointer& channelArrayRequester,
      const PVStructurePtr& pvRequest) override;
  void printInfo() override;
  void printInfo(StringBuilder out) override;

  // Marks the channel and its proxies destroyed without call-backs (the context stops).
  void forget();
  bool isDestroyed();
  // The requester while the channel is live, else null.
  ChannelRequester::shared_pointer liveRequester();
  // Sets the connection state unless the channel is destroyed; server 0 for none.
  void setConnection(ConnectionState state, Address server);
  // The RPC proxies now registered.
  std::vector<ClientRPCPtr> rpcList();
  ClientRPCPtr findRPC(std::uint32_t requestId);
  void removeRPC(std::uint32_t requestId);

  // Constant after construction.
  const ClientQueuePtr queue;
  const ChannelProvider::shared_pointer provider;
  const String channelName;
  const String requesterName;
  const short priority;
  const std::uint32_t id;

  // Held around every call-back to this channel's requesters (see the lock order above).
  morvel::Mutex deliverMutex;
  // Messages for this channel posted to the client thread and not yet handled: while any
  // waits, answers of the network road queue behind them.
  std::atomic<int> queuedMessages{0};

  // Used by the client thread only. (The members here and below are ordered so that the
  // small ones share words: the object fills whole cache lines, and 16 bytes less saves one.)
  Address server = 0;         // the server context the channel is connected to
  Address pendingServer = 0;  // the server asked to create the channel
  double searchPause = 0;
  std::uint32_t searchGeneration = 0;  // tells current search timers from stale ones
  int searchRounds = 0;                // since the search (re)started
  bool searching = false;
  // Servers of this process asked in the first round that have not yet said "not found".
  std::uint16_t localUnanswered = 0;

 private:
  // Guarded by stateMutex_.
  std::uint8_t state_ = NEVER_CONNECTED;  // a ConnectionState
  bool destroyed_ = false;
  morvel::PlainMutex stateMutex_;
  Address connectedTo_ = 0;
  ChannelRequester::shared_pointer requester_;
  // Sorted by id; a channel has one or a few, and one costs no allocation of its own.
  FewPointers<ClientRPC> rpcs_;
};

class ClientContext : public tarvicThreadRunable,
                      public std::enable_shared_from_this<ClientContext> {
 public:
  ClientContext();
  // REQUIRES: stop() has returned true, or start() failed or was never called.
  ~ClientContext() override;
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // Attaches to the hub and starts the client thread. Throws when the thread cannot start.
  // REQUIRES: the context is owned by a shared pointer.
  void start();
  // Ends the thread, withdraws from the hub and forgets every channel without call-backs.
  // Returns false when called on the client thread itself, which then ends once the current
  // call-back returns: the caller must then keep the context alive for ever.
  bool stop();

  // Makes a channel proxy, reports it to requester inside the call and starts searching.
  ChannelPtr createChannel(const ChannelProvider::shared_pointer& provider, const String& name,
                           const ChannelRequester::shared_pointer& requester, short priority);

  // Work for the client thread, posted by proxies.
  void channelAdded(std::uint32_t channelId);
  void channelDestroyed(const ClientChannelPtr& channel);
  void rpcAdded(const ClientRPCPtr& rpc);
  void rpcDestroyed(const ClientRPCPtr& rpc);
  void sendRequest(const ClientRPCPtr& rpc, const PVStructurePtr& argument, bool lastRequest);
  void searchTick(std::uint32_t channelId, std::uint64_t generation);
  void handleMessage(const Message& message);
  // From the hub, on the sender's thread: queues message for the client thread, counted on
  // its channel.
  void queueMessage(const Message& message);
  // From the hub, on the thread that read an answer from the network: delivers it there and
  // returns true, or returns false when it must queue (see the threads above).
  bool answerHere(const Message& message);

  void run() override;

 private:
  ClientChannelPtr findChannel(std::uint32_t channelId);
  std::vector<ClientChannelPtr> channelList();
  bool send(Address to, Message message);

  void startSearch(const ClientChannelPtr& channel);
  void resumeSearch(const ClientChannelPtr& channel);
  void searchRound(const ClientChannelPtr& channel);
  // reason: why the server went, when its host said so; empty for "channel disconnected".
  void channelLost(const ClientChannelPtr& channel, const String& reason = String());
  void sendCreateRPC(const ClientChannelPtr& channel, const ClientRPCPtr& rpc);
  void finishRPC(const ClientRPCPtr& rpc);

  void onSearchReply(const Message& message);
  void onChannelCreated(const Message& message);
  void onChannelNotCreated(const Message& message);
  void onDisconnect(const Message& message);
  void onRPCConnected(const Message& message);
  void onResponse(const Message& message);
  void onRequesterMessage(const Message& message);
  void onBeacon();
  void onPeerGone(const Message& message);
  void onRefusal(const Message& message);

  // Call-backs to user requesters, under the channel's deliverMutex, skipped once destroyed.
  void deliverStateChange(const ClientChannelPtr& channel, Channel::ConnectionState state);
  // An error message to the channel's requester: why a server refused it.
  void deliverRefusal(const ClientChannelPtr& channel, const String& text);
  void deliverRPCConnect(const ClientRPCPtr& rpc, const Status& status, bool withProxy);
  void deliverRequestDone(const ClientRPCPtr& rpc, const Status& status,
                          const PVStructurePtr& response);
  // An answer to one request: requestDone, then the end of a request object whose last
  // request this answered. REQUIRES: the channel's deliverMutex is held.
  void deliverAnswer(const ClientRPCPtr& rpc, const Status& status, const PVStructurePtr& response);

  // Constant after construction.
  const ClientQueuePtr queue_;
  tarvicThread thread_;
  // Set by start(), before the thread runs.
  Address address_ = 0;
  std::atomic<std::uint32_t> nextChannelId_{0};

  std::mutex channelsMutex_;
  // Guarded by channelsMutex_.
  std::map<std::uint32_t, ClientChannelPtr> channels_;
  bool stopping_ = false;
};

// Ids of request objects, unique in the process.
std::uint32_t nextClientRequestId();

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_CLIENTCONTEXT_H
