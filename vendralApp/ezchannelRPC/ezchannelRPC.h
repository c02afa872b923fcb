// EZChannelRPC calls an RPC service by its channel name and blocks until the answer arrives.
// It connects through the client provider "lantra", acts as its own channel requester and RPC
// requester, and turns each asynchronous call-back into the end of a blocking call.
// Ownership: always created straight into a shared pointer (std::make_shared); connect,
// issueConnect and waitConnect hand that pointer to the library as requester. The channel
// holds the object back until destroy() releases the channel.
// Threads: connect, waitConnect, request and waitRequest block the calling thread; time-outs
// are in seconds. Call-backs arrive on the library's threads, or inside the call that causes
// them. One thread at a time may use an object: there is one event and one response slot, so
// overlapping calls on one object are not supported. getMessage may be called from any thread.
// The first object made in the process starts the client provider; an exit hook stops it.
#ifndef EZCHANNELRPC_H
#define EZCHANNELRPC_H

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

  // Sends argument and blocks until the response; returns it, null when the service sent
  // none. On failure getMessage() tells why. Without a successful connect, or after a
  // request with lastRequest (which finishes the RPC request object), it sends nothing and
  // returns null, with getMessage() "not connected"; connect again first.
  // REQUIRES: no other request on this object is in flight.
  PVStructurePtr request(const PVStructurePtr& argument, bool lastRequest);
  // Sends argument without waiting; lastRequest is passed to the RPC request object.
  void issueRequest(const PVStructurePtr& argument, bool lastRequest);
  // Blocks without limit until the request started by issueRequest is answered, or until a
  // state change of the channel wakes it; returns the response held then (possibly null).
  PVStructurePtr waitRequest();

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
  EZChannelRPCPtr getPtrSelf() { return shared_from_this(); }
  // Sets isOK false, keeps text and wakes the waiting caller.
  void fail(const String& text);

  // Members marked "guarded" are written by call-backs on library threads while the caller
  // may read them; stateMutex guards them and is never held across a call into the library.
  // The others are touched by the calling thread only.
  const String channelName;
  PVStructurePtr pvRequest;
  const String requesterName;
  bool isOK;  // guarded
  morvel::Event event;
  morvel::Mutex mutex;  // held by destroy()
  morvel::Mutex stateMutex;
  String lastMessage;                        // guarded
  ChannelPtr channel;                        // guarded
  Channel::ConnectionState connectionState;  // guarded
  ChannelRPCPtr channelRPC;                  // guarded
  PVStructurePtr pvResponse;                 // guarded
};

}  // namespace lantra
}  // namespace tarvic

#endif  // EZCHANNELRPC_H
