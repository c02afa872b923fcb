// EZChannelRPC calls an RPC service by its channel name and blocks until the answer arrives.
// It connects through the client provider "lantra", acts as its own channel requester and RPC
// requester, and turns each asynchronous call-back into the end of a blocking call.
// Ownership: always created straight into a shared pointer (std::make_shared); connect,
// issueConnect and waitConnect hand that pointer to the library as requester. The channel
// holds the object back until destroy() releases the channel.
// Threads: connect, waitConnect, request, requestWithin and waitRequest block the calling
// thread; time-outs are in seconds. Call-backs arrive on the library's threads, or inside the
// call that causes them. One thread at a time may use an object: there is one event and one
// response slot, so overlapping calls on one object are not supported. getMessage,
// getStatus, getConnectionState and cancel may be called from any thread.
// The first object made in the process starts the client provider; an exit hook stops it.
#ifndef VENDRAL_EZCHANNELRPC_H
#define VENDRAL_EZCHANNELRPC_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lantra/channel.h"
#include "morvel/event.h"
#include "morvel/lock.h"
#include "pv/vendralExport.h"

namespace tarvic {
namespace lantra {

class EZChannelRPC;
typedef std::shared_ptr<EZChannelRPC> EZChannelRPCPtr;

class VENDRAL_API EZChannelRPC : public ChannelRequester,
                                 public ChannelRPCRequester,
                                 public std::enable_shared_from_this<EZChannelRPC> {
 public:
  typedef std::shared_ptr<EZChannelRPC> shared_pointer;

  // connect builds the default request structure "record[process=true]field()".
  explicit EZChannelRPC(const String& channelName);
  // connect uses pvRequest as it is and builds nothing.
  EZChannelRPC(const String& channelName, const PVStructurePtr& pvRequest);
  // Releases the members only; call destroy() first to release the channel.
  virtual ~EZChannelRPC();
  EZChannelRPC(const EZChannelRPC&) = delete;
  EZChannelRPC& operator=(const EZChannelRPC&) = delete;

  // Connects and creates the RPC request object. Blocks up to timeOut seconds for the
  // channel to connect, then without limit for the request object. Returns false on
  // time-out (getMessage unchanged) or on a failure reported while connecting (getMessage
  // tells it). Throws std::bad_weak_ptr when no shared pointer owns the object.
  bool connect(double timeOut);
  // Starts the channel creation and returns at once; builds no request structure.
  // Without a client provider "lantra" it creates nothing and keeps a message saying so;
  // the following waitConnect then returns false at once.
  void issueConnect();
  // Ends a connection started by issueConnect; returns as connect does.
  bool waitConnect(double timeOut);

  // Sends argument and blocks without limit until its answer; returns the response, null when
  // the service sent none. Answers are matched to the request they belong to: a request
  // never returns the response of an earlier one. On failure the result is null, getMessage()
  // tells why and getStatus() gives the status. A state change of the channel that ends the
  // wait (the server went away) ends the request with a message naming the state, for
  // example "channel disconnected". Without a successful connect it sends nothing and returns
  // null with "not connected". After a request with lastRequest, further requests still go to
  // the request object, which answers them with a failure.
  // REQUIRES: no other request on this object is in flight.
  PVStructurePtr request(const PVStructurePtr& argument, bool lastRequest);
  // As request, but waits at most timeOut seconds for the answer (the request object may
  // first have to be made again, which the same time bounds). On time-out it returns null,
  // getMessage() says "request timed out after <timeOut> s", and the request object is
  // replaced before the next request, so that a late answer is dropped and never taken for a
  // later one. A service that blocks inside its own request in this process blocks this
  // call too, unless setRequestThread(true) was called: the time then bounds the whole call,
  // otherwise only the wait once the request has been handed over.
  PVStructurePtr requestWithin(const PVStructurePtr& argument, double timeOut,
                               bool lastRequest = false);
  // Sends argument without waiting; lastRequest is passed to the RPC request object.
  void issueRequest(const PVStructurePtr& argument, bool lastRequest);
  // Blocks without limit until the request started by issueRequest is answered, or until a
  // state change of the channel ends it (then null, as for request).
  PVStructurePtr waitRequest();
  // As waitRequest, for at most timeOut seconds; on time-out as requestWithin.
  PVStructurePtr waitRequest(double timeOut);

  // The status of the last call (connect, request, wait): Status::Ok after a success, the
  // service's own status when it refused (whatever type it gave, normally ERROR), and a
  // status of type FATAL when the road failed: not connected, channel disconnected or
  // destroyed, timed out, request object destroyed, connection lost. So a caller tells a
  // service's refusal from a failure of the road by getStatus().getType() ==
  // Status::STATUSTYPE_FATAL, without parsing text.
  Status getStatus() const;

  // Ends the wait of the call in progress (connect, waitConnect, request, requestWithin,
  // waitRequest) at once: it returns false or null, getMessage() says "interrupted" and
  // getStatus() is FATAL with that text. A request so ended is given up as on a time-out: a
  // late answer is dropped and the next request makes a new request object. A cancel that
  // comes while no call is in progress is dropped by the next call, which clears it as it
  // begins. Any thread (not a signal handler); never blocks.
  void cancel();
  // check, when set, is asked on the waiting thread about every 50 ms while a call waits;
  // when it returns true the wait ends as by cancel(). For a caller whose interruption is a
  // flag to look at (an operator's Ctrl-C, a scripting language's pending signal). Set it
  // from the calling thread, between calls; an empty function turns it off.
  void setInterruptCheck(std::function<bool()> check);
  // With on, a request whose service runs in this process is handed to a thread of its own
  // instead of running on the caller's: a service that blocks inside its request then holds
  // up only that thread, and the time-out and cancel() bound the whole call. A thread left in
  // such a service is joined once it ends. Off by default: the thread costs more than the
  // in-process round trip itself. Set it from the calling thread, between calls.
  void setRequestThread(bool on);

  // The state last reported for the channel; NEVER_CONNECTED before the first report.
  Channel::ConnectionState getConnectionState() const;
  // As destroy(); when the channel's server runs in this process, also waits at most timeOut
  // seconds until that server has let go of the channel, so that a listing of the open
  // channels made next does not count it.
  void destroyAndSettle(double timeOut);

  // The last failure or message text; empty while nothing went wrong.
  String getMessage();
  // Destroys the channel and releases the request object and structures. A second call,
  // or a call before connect, does nothing. A later connect starts over with the default
  // request structure.
  void destroy();

  // Call-backs for the library.
  virtual String getRequesterName() override;
  // Keeps "<message type> <message>" for getMessage; wakes nobody.
  virtual void message(const String& message, MessageType messageType) override;
  virtual void channelCreated(const Status& status, const ChannelPtr& channel) override;
  virtual void channelStateChange(const ChannelPtr& channel,
                                  Channel::ConnectionState connectionState) override;
  virtual void channelRPCConnect(const Status& status, const ChannelRPCPtr& channelRPC) override;
  virtual void requestDone(const Status& status, const PVStructurePtr& pvResponse) override;

 private:
  typedef std::chrono::steady_clock Clock;

  EZChannelRPCPtr getPtrSelf() { return shared_from_this(); }
  // Sets isOK false, keeps text and wakes the waiting caller.
  void fail(const String& text);
  // The same for a failure of the road: also sets lastStatus, of type FATAL, to text.
  // REQUIRES: stateMutex held.
  void failRoad(const String& text);
  // The request halves, bounded by deadline (Clock::time_point::max() for none).
  void sendRequest(const PVStructurePtr& argument, bool lastRequest, Clock::time_point deadline,
                   double timeOut);
  PVStructurePtr awaitAnswer(Clock::time_point deadline, double timeOut);
  // Makes a new request object in place of one given up after a time-out; false (with the
  // failure kept) when that does not succeed before deadline.
  bool remakeRequestObject(Clock::time_point deadline, double timeOut);
  // How a wait on event ended.
  enum class Woken { signalled, timedOut, cancelled, failed };
  // Waits on event until deadline (Clock::time_point::max() for none), asking the interrupt
  // check in slices when one is set. Watches the event without sleeping until watchUntil
  // first, when this thread may (see watchEnd).
  Woken waitUntil(Clock::time_point deadline,
                  Clock::time_point watchUntil = Clock::time_point::min());
  // Until when the wait for the answer of the request in flight watches the event before it
  // sleeps, from the round trip seen before; min() for not at all.
  Clock::time_point watchEnd() const;
  // Gives up the request in flight after a time-out or cancel: fails with text and returns
  // the request object to destroy outside the lock. REQUIRES: stateMutex held.
  ChannelRPCPtr giveUpRequest(const String& text);

  // Members marked "guarded" are written by call-backs on library threads while the caller
  // may read them; stateMutex guards them and is never held across a call into the library.
  // The others are touched by the calling thread only.
  const String channelName;
  PVStructurePtr pvRequest;
  // The same for every object, so kept once; a constant array, so that a library thread
  // still asking for it while the process exits never reads a destroyed string.
  static constexpr char requesterName[] = "ezchannelRPC";
  bool isOK;  // guarded
  // The request in flight: sent and not yet answered; answered once its answer has come.
  // An answer that comes while no request is in flight belongs to no request and is dropped.
  bool requestPending;     // guarded
  bool answerArrived;      // guarded
  bool rpcConnectArrived;  // guarded; channelRPCConnect came for the request object asked for
  // A time-out gave the request object up; the next request makes a new one.
  bool rpcGivenUp;  // guarded
  // A caller waits on event for the answer; an answer that comes before the wait (in this
  // process, inside the request) wakes nobody.
  bool answerAwaited = false;  // guarded
  morvel::Event event;
  Channel::ConnectionState connectionState;  // guarded; beside event, which fills half a word
  morvel::Mutex mutex;                       // held by destroy()
  mutable morvel::Mutex stateMutex;
  String lastMessage;         // guarded
  ChannelPtr channel;         // guarded
  ChannelRPCPtr channelRPC;   // guarded
  PVStructurePtr pvResponse;  // guarded
  // Guarded; what getStatus returns. Null while that is Status::Ok, as it is after every
  // success: an idle connected object then keeps no status text.
  std::unique_ptr<Status> lastStatus;
  // Set by cancel() from any thread; cleared as each call begins.
  std::atomic<bool> cancelled{false};
  // Touched by the calling thread only.
  std::function<bool()> interruptCheck;
  bool requestThread = false;
  Clock::time_point sentAt;            // when the request in flight went
  Clock::duration recentRoundTrip{0};  // the last answer's, or 0 for none yet
};

}  // namespace lantra
}  // namespace tarvic

#endif  // VENDRAL_EZCHANNELRPC_H
