// The server side of the channel-protocol library, as user objects see it: the requesters a
// server context hands to providers, channels and request objects, which queue what they are
// told for the context's loop (ServerLoop), and ServedRPC, the server's end of one request
// object, which carries its requests on both roads.
//
// ServedRPC: requests from a client of this process come through DirectRPC::request and run
// on the caller's thread; requests that arrive as Messages (from the network) are queued on
// the request object and run on the process's serving pool (on the thread that read them
// when it may), one at a time and in order per request object, so that a service that blocks holds
// up only its own request object. Only the first answer to each request is passed on; any exception
// from the request object becomes the answer "service failed: ..." to its caller. After its last
// request (or once the context lets go of it) the request object is released and every later
// request is answered at once with "request object destroyed".
//
// Ownership: the context's table holds the ServedRPC, and so does the client's proxy on the
// in-process road. ServerRPCRequester, which the user's request object holds, only watches
// the ServedRPC, so that the user's object never keeps the server's alive.
// Threads: every member from any thread; ServedRPC's mutex is a leaf (no user code and no
// send runs while it is held).
#ifndef LANTRA_SERVERREQUEST_H
#define LANTRA_SERVERREQUEST_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "directRoad.h"
#include "morvel/lock.h"
#include "serverStatsImpl.h"
#include "transport.h"
#include "workQueue.h"

namespace tarvic {
namespace lantra {

// A client's channel: the client's address and its channel id.
struct ChannelKey {
  Address client;
  std::uint32_t channelId;
  bool operator<(const ChannelKey& other) const {
    return client != other.client ? client < other.client : channelId < other.channelId;
  }
};

// The loop of a server context as its requesters see it: they queue what they are told for
// it, with the serial of the table entry it belongs to, so that an answer for an entry that
// has gone (or been replaced) is known. Everything here runs on the loop's thread.
class ServerLoop {
 public:
  virtual ~ServerLoop() = default;
  virtual void handleMessage(const Message& message) = 0;
  // found false only for searches that asked to hear of a name not served (Message::flag).
  virtual void searchAnswered(Address client, std::uint32_t channelId, bool found) = 0;
  virtual void channelAnswered(const ChannelKey& key, std::uint64_t serial, const Status& status,
                               const ChannelPtr& channel) = 0;
  virtual void channelLost(const ChannelKey& key, std::uint64_t serial) = 0;
  virtual void rpcAnswered(const ChannelKey& key, std::uint32_t requestId, std::uint64_t serial,
                           const Status& status, const ChannelRPCPtr& rpc) = 0;
  virtual void forwardMessage(const ChannelKey& key, std::uint32_t requestId, const String& text,
                              MessageType messageType) = 0;
};
typedef WorkQueue<ServerLoop> ServerQueue;
typedef std::shared_ptr<ServerQueue> ServerQueuePtr;
typedef std::weak_ptr<ServerQueue> ServerQueueWeakPtr;

// Where a context's answers come from on the hub: its address while it is reachable, else 0.
// Shared by the context and its ServedRPCs, which send answers from the answering thread.
struct ServerLink {
  std::atomic<Address> address{0};
};
typedef std::shared_ptr<ServerLink> ServerLinkPtr;

// Runs a call into user code: any exception becomes its text, "unknown exception" for one
// not derived from std::exception. Returns false when the call threw.
template <typename Call>
bool callGuarded(Call&& call, std::string* what) {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    *what = e.what();
  } catch (...) {
    *what = "unknown exception";
  }
  return false;
}

// Runs work on the process's serving pool (servePool.h: LANTRA_SERVER_THREADS threads,
// default the number of cores, at least 2; read once, on first use): on the thread that read
// the request when it may serve in place, else on the next free thread of the pool.
void postToWorkers(std::function<void()> work);

// A list made by its first push_back and kept from then on; empty() costs no allocation.
template <typename T>
class LazyList {
 public:
  bool empty() const { return !list_ || list_->empty(); }
  void push_back(T value) {
    if (!list_)
      list_.reset(new std::list<T>);
    list_->push_back(std::move(value));
  }
  // REQUIRES: !empty().
  T& front() { return list_->front(); }
  void pop_front() { list_->pop_front(); }
  void clear() {
    if (list_)
      list_->clear();
  }

 private:
  std::unique_ptr<std::list<T>> list_;
};

class ServedRPC : public DirectRPC, public std::enable_shared_from_this<ServedRPC> {
 public:
  // client, channelId, requestId: where answers to Message requests go.
  ServedRPC(const ServerLinkPtr& link, Address client, std::uint32_t channelId,
            std::uint32_t requestId, ChannelCounters* counters);

  // Set once the user's request object is known (its channelRPCConnect or the result of
  // createChannelRPC, whichever comes first).
  void setRPC(const ChannelRPCPtr& rpc);
  // The context lets go of the request object; returns it, for the caller to destroy.
  ChannelRPCPtr letGo();

  // The in-process road.
  void attach(const std::weak_ptr<DirectAnswer>& answer) override;
  void request(const PVStructurePtr& argument, bool lastRequest, DirectAnswer& caller) override;
  int cancelPending() override;

  // The network road: queued, then run on a worker. argument is the message's own.
  // Requests that come before the request object is connected wait for open().
  void requestFromMessage(const PVStructurePtr& argument, bool lastRequest);
  // The request object is connected: requests that waited for it run now, in order.
  void open();
  // The request object was never connected: requests that waited for it are answered with
  // status, and later ones with "request object destroyed".
  void refuseWaiting(const Status& status);

  // From the user's request object, through ServerRPCRequester.
  void answer(const Status& status, const PVStructurePtr& response);
  // An answer given on the thread of an in-process request, inside it, for that request's
  // ServedRPC (which its caller holds, as the caller holds itself): answered without taking
  // references. Returns false, doing nothing, when served is not the one in that call.
  static bool answerInCall(ServedRPC* served, const Status& status, const PVStructurePtr& response);

 private:
  typedef std::chrono::steady_clock Clock;
  struct Queued {
    PVStructurePtr argument;
    bool lastRequest;
    Clock::time_point arrived;
  };

  // Hands one request to the user's object; rpc is null when there is none any more.
  void invoke(const ChannelRPCPtr& rpc, const PVStructurePtr& argument, bool lastRequest);
  // Passes an answer on; caller is the client's end when it is known to be alive, else null.
  // countStatus false: an error status already counted as what it stands for.
  void deliver(const Status& status, const PVStructurePtr& response, DirectAnswer* caller,
               bool countStatus = true);
  void runQueued();
  void sendAnswer(const Status& status, const PVStructurePtr& response);

  const ServerLinkPtr link_;
  const Address client_;
  // client_ stands for a client of another process: its endpoint encodes the answer inside
  // send and keeps nothing of it, so the answer needs no copy of its own.
  const bool clientRemote_;
  const std::uint32_t channelId_;
  const std::uint32_t requestId_;
  ChannelCounters* const counters_;

  morvel::PlainMutex mutex_;
  // Guarded by mutex_ (and ordered so that the small ones share words).
  int pending_ = 0;  // requests handed over and not answered yet
  ChannelRPCPtr rpc_;
  std::weak_ptr<DirectAnswer> direct_;  // set by the in-process road
  // Only requests that come as Messages use these: an in-process request object keeps two
  // null pointers rather than two empty lists (or deques, of over a kilobyte).
  LazyList<Queued> queue_;                // Message requests not handed over yet
  LazyList<Clock::time_point> arrivals_;  // of Message requests handed over, in order
  bool running_ = false;                  // a worker runs the queue
  bool open_ = false;                     // connected: queued requests may run
  bool finished_ = false;  // the last request has been handed over, or the context let go
  // The last answer copy of the in-process road, refilled by the next answer once the
  // client has let go of it (morvel::deepCopyInto).
  PVStructurePtr spareResponse_;
};
typedef std::shared_ptr<ServedRPC> ServedRPCPtr;

// Given to a provider's channelFind: tells the loop of a name found, and with answerNotFound
// also of a name not found.
class ServerFindRequester : public ChannelFindRequester {
 public:
  ServerFindRequester(const ServerQueueWeakPtr& queue, Address client, std::uint32_t channelId,
                      bool answerNotFound)
      : queue_(queue), client_(client), channelId_(channelId), answerNotFound_(answerNotFound) {}
  void channelFindResult(const Status& status, const ChannelFind::shared_pointer& find,
                         bool wasFound) override;

 private:
  const ServerQueueWeakPtr queue_;
  const Address client_;
  const std::uint32_t channelId_;
  const bool answerNotFound_;
  std::atomic<bool> answered_{false};
};

// Given to a provider's createChannel: tells the loop of the channel and of its loss.
class ServerChannelRequester : public ChannelRequester {
 public:
  ServerChannelRequester(const ServerQueueWeakPtr& queue, const ChannelKey& key,
                         std::uint64_t serial, const String& requesterName)
      : queue_(queue), key_(key), serial_(serial), requesterName_(requesterName) {}
  String getRequesterName() override { return requesterName_; }
  void message(const String& text, MessageType messageType) override;
  void channelCreated(const Status& status, const Channel::shared_pointer& channel) override;
  void channelStateChange(const Channel::shared_pointer& channel,
                          Channel::ConnectionState connectionState) override;
  bool answered() const { return answered_; }

 private:
  const ServerQueueWeakPtr queue_;
  const ChannelKey key_;
  const std::uint64_t serial_;
  const String requesterName_;
  std::atomic<bool> answered_{false};
};

// Given to a channel's createChannelRPC: answers go to its ServedRPC, the connection and
// messages to the loop.
class ServerRPCRequester : public ChannelRPCRequester {
 public:
  ServerRPCRequester(const ServerQueueWeakPtr& queue, const ChannelKey& key,
                     std::uint32_t requestId, std::uint64_t serial, const String& requesterName,
                     const std::shared_ptr<ServedRPC>& served)
      : queue_(queue),
        key_(key),
        serial_(serial),
        requesterName_(requesterName),
        served_(served),
        servedAddress_(served.get()),
        requestId_(requestId) {}
  String getRequesterName() override { return requesterName_; }
  void message(const String& text, MessageType messageType) override;
  void channelRPCConnect(const Status& status,
                         const ChannelRPC::shared_pointer& channelRPC) override;
  void requestDone(const Status& status, const PVStructurePtr& pvResponse) override;
  bool answered() const { return answered_; }

 private:
  const ServerQueueWeakPtr queue_;
  const ChannelKey key_;
  const std::uint64_t serial_;
  const String requesterName_;
  const std::weak_ptr<ServedRPC> served_;
  // Only handed to ServedRPC::answerInCall, which follows it only when it is the one in call.
  // A ServedRPC and its counts are one allocation (made as by make_shared), which served_
  // keeps while it watches: the address cannot be that of a later ServedRPC.
  ServedRPC* const servedAddress_;
  const std::uint32_t requestId_;  // beside answered_, which fills the rest of its word
  std::atomic<bool> answered_{false};
};

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_SERVERREQUEST_H
