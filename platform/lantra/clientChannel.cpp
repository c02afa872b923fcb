// The client's Channel and ChannelRPC proxies. Calls from user threads change only the
// proxies' own guarded state and post the rest to the client thread, except a connected
// request object's requests, which the caller sends itself (see clientContext.h for the
// threads and the lock order).
#include "clientContext.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "morvel/pvData.h"
#include "tarvic/tarvicOwnLines.h"

namespace tarvic {
namespace lantra {

namespace {

// Where requestId is or belongs in a channel's proxies, which are kept sorted by id (ids only
// grow, so a new proxy goes at the end).
FewPointers<ClientRPC>::iterator rpcFor(FewPointers<ClientRPC>& rpcs, std::uint32_t requestId) {
  // Gives the first proxy whose id is not below requestId, which need not be a match. With ids 4,
  // 7 and 9, looking for 7 finds 7, looking for 8 lands on 9, and looking for 10 gives end.
  // Callers hold the channel's stateMutex_ and compare the id themselves.
  return std::lower_bound(rpcs.begin(), rpcs.end(), requestId,
                          [](const ClientRPCPtr& rpc, std::uint32_t id) { return rpc->id < id; });
}

Status notSupported(const char* what) {
  return Status::error(String(what) + " not supported by the lantra client");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ClientRPC

ClientRPC::ClientRPC(const ClientChannelPtr& channel, std::uint32_t id,
                     const ChannelRPCRequester::shared_pointer& requester,
                     const String& requesterName, const PVStructurePtr& pvRequest)
    : channel(channel),
      id(id),
      requesterName(requesterName),
      pvRequest(pvRequest),
      requester_(requester) {}

// The user's lock is separate from stateMutex_, so a user holding it for long does not block the
// proxy's own calls. It is made on first use, under stateMutex_, so that two threads locking for
// the first time share one mutex.
void ClientRPC::lock() {
  morvel::Mutex* mutex;
  {
    std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
    if (!userMutex_)
      userMutex_.reset(new morvel::Mutex);
    mutex = userMutex_.get();
  }
  // Taken only after stateMutex_ is released: waiting here with it held would keep the present
  // holder from getting through unlock().
  mutex->lock();
}

// Without an earlier lock() there is no mutex yet, and the call does nothing.
void ClientRPC::unlock() {
  morvel::Mutex* mutex;
  {
    std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
    mutex = userMutex_.get();
  }
  if (mutex)
    mutex->unlock();
}

// Picks one of three ways under stateMutex_ and acts on it after the release: the direct road if
// there is one, else a send from this thread if the road is open, else a post to the client
// thread. No send or call-back runs with stateMutex_ held.
void ClientRPC::request(const PVStructurePtr& pvArgument, bool lastRequest) {
  ChannelRPCRequester::shared_pointer finishedOne;
  DirectRPCPtr road;
  PVStructurePtr argument;
  Address from = 0;
  Address server = 0;
  bool encodedInSend = false;
  {
    std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
    // Tested before destroyed_, because finish() sets both flags. A finished object answers a
    // further request with a failure, while one that was destroyed or forgotten drops it silently.
    if (finished_) {
      finishedOne = finishedRequester_.lock();
      if (!finishedOne)
        return;
    } else if (destroyed_) {
      return;
    } else {
      road = direct_;
      if (road) {
        // The copy is taken now: the caller may change its structure as soon as we return.
        // Copying runs no user code, so it may run under the lock; the next request refills
        // this copy only if the service has let go of it by then.
        argument = morvel::deepCopyInto(pvArgument, std::move(spareArgument_));
        spareArgument_ = argument;
      } else if (roadServer_ != 0 && queuedRequests_ == 0 && !lastSent_) {
        // Counted before it goes: its answer may come before the send returns.
        from = roadFrom_;
        server = roadServer_;
        encodedInSend = roadRemote_;
        ++outstanding_;
        lastSent_ = lastRequest;
      } else {
        // While this is above zero, later requests queue too, even if the road has opened
        // meanwhile. If A was posted before the road opened, B finds 1 here and is posted behind
        // A; only once both are handled may a request go from the caller's thread. A request after
        // the last one also comes this way, and sendRequest answers it with a failure.
        ++queuedRequests_;
      }
    }
  }
  if (finishedOne) {
    // The lock order is deliverMutex before stateMutex_, so this can be taken only now that the
    // guard above is gone.
    std::lock_guard<morvel::Mutex> deliver(channel->deliverMutex);
    finishedOne->requestDone(Status(Status::STATUSTYPE_FATAL, kRequestObjectDestroyed),
                             PVStructurePtr());
    return;
  }
  if (road) {
    road->request(argument, lastRequest, *this);
    return;
  }
  if (server != 0) {
    // The caller's road: encoded and written on this thread. A remote server's endpoint
    // encodes the argument inside send and keeps nothing of it, so it needs no copy. Should
    // the endpoint have gone, its peerGone is queued for the client thread, which ends this
    // request with the others still out.
    Message message(Message::request);
    message.channelId = channel->id;
    message.requestId = id;
    message.data = encodedInSend ? pvArgument : copyData(pvArgument);
    message.flag = lastRequest;
    Hub::get().send(from, server, std::move(message));
    return;
  }
  // Copied on the caller's thread, since the posted work runs later and the caller may have
  // changed its structure by then. The captured self keeps the proxy alive until that work has
  // run.
  argument = copyData(pvArgument);
  ClientRPCPtr self = shared_from_this();
  // When the client is stopping the post fails; the stop forgets this proxy.
  channel->queue->post([self, argument, lastRequest](ClientContext& context) {
    context.sendRequest(self, argument, lastRequest);
  });
}

void ClientRPC::destroy() {
  ChannelRPCRequester::shared_pointer released;
  DirectRPCPtr road;
  PVStructurePtr spare;
  {
    // Waits for a call-back of this channel that is running on another thread, so the requester is
    // not let go in the middle of one.
    std::lock_guard<morvel::Mutex> deliver(channel->deliverMutex);
    std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
    // Cleared before the destroyed_ test, since a finished proxy already has destroyed_ set.
    // Destroying it thus still ends the failure answers that request() gives after finish().
    finished_ = false;
    finishedRequester_.reset();
    if (destroyed_)
      return;
    destroyed_ = true;
    released = std::move(requester_);
    road = std::move(direct_);
    spare = std::move(spareArgument_);
  }
  // Called with no lock of this proxy held, since it takes the channel's stateMutex_. The server
  // is told later, by rpcDestroyed on the client thread, which owns the record of whether the
  // server knows this object.
  channel->removeRPC(id);
  ClientRPCPtr self = shared_from_this();
  channel->queue->post([self](ClientContext& context) { context.rpcDestroyed(self); });
}

// Delivers an answer under the channel's deliverMutex, so that it does not run beside the
// channel's other call-backs. After destroy(), forget() or finish() there is no requester and the
// answer is dropped.
void ClientRPC::directAnswer(const Status& status, const PVStructurePtr& response) {
  std::lock_guard<morvel::Mutex> deliver(channel->deliverMutex);
  // Held for the call: the call-back may destroy this proxy, which lets go of the requester.
  ChannelRPCRequester::shared_pointer live = requester_;
  if (!live)
    return;
  try {
    live->requestDone(status, response);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lantra client: requestDone threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "lantra client: requestDone threw an unknown exception\n");
  }
}

void ClientRPC::setDirect(const DirectRPCPtr& road) {
  // Attached before any request can see the road.
  if (road)
    road->attach(weak_from_this());
  // A proxy destroyed in the meantime does not take the road, so it is not kept alive by an object
  // that has already ended. A null road is valid and means that requests go by the other ways.
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  if (!destroyed_)
    direct_ = road;
}

void ClientRPC::openRoad(Address from, Address server, bool remote) {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  roadFrom_ = from;
  roadServer_ = server;
  roadRemote_ = remote;
}

// Hands the number of unanswered requests to the caller, who must fail each one. Resetting it
// makes that happen once: with three out, the first call returns 3 and a second returns 0.
// lastSent_ stays set, so channelLost can still see that the object is to be finished.
int ClientRPC::closeRoad() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  roadFrom_ = 0;
  roadServer_ = 0;
  roadRemote_ = false;
  const int count = outstanding_;
  outstanding_ = 0;
  return count;
}

// Returns true when the answer just counted was the final one of an object whose last request has
// gone. With two requests out, the second marked last, the first answer leaves 1 and gives false,
// the second leaves 0 and gives true.
bool ClientRPC::countAnswer() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  if (outstanding_ > 0)
    --outstanding_;
  return lastSent_ && outstanding_ == 0;
}

// Called with add true before a send and with add false to undo that if the send fails. Undoing a
// last request also clears lastSent_, so the object can take requests again.
void ClientRPC::countRequest(bool lastRequest, bool add) {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  if (add) {
    ++outstanding_;
  } else if (outstanding_ > 0) {
    --outstanding_;
  }
  if (lastRequest)
    lastSent_ = add;
}

// Pairs with the count made in request() when it posts. sendRequest calls it however it ends; a
// missed call would keep the caller's road shut for good.
void ClientRPC::requestHandled() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  if (queuedRequests_ > 0)
    --queuedRequests_;
}

// Says whether the network thread may deliver an answer itself. slow_ is read first, without the
// lock; relaxed order is enough because it only chooses the delivering thread and guards no other
// data.
bool ClientRPC::answersHere(Address server) {
  if (slow_.load(std::memory_order_relaxed))
    return false;
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  // A closed road holds address 0, so without the first test a sender of 0 would match it.
  return server != 0 && roadServer_ == server && queuedRequests_ == 0;
}

bool ClientRPC::hasLastSent() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  return lastSent_;
}

// Leaves direct_ empty, so new requests stop using that road before the caller cancels those
// pending on it.
DirectRPCPtr ClientRPC::takeDirect() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  return std::move(direct_);
}

// Falls back on the name saved at creation once the requester is gone.
String ClientRPC::getRequesterName() {
  ChannelRPCRequester::shared_pointer live = liveRequester();
  return live ? live->getRequesterName() : requesterName;
}

void ClientRPC::message(const String& text, MessageType messageType) {
  ChannelRPCRequester::shared_pointer live = liveRequester();
  if (live)
    live->message(text, messageType);
}

// Ends the proxy without posting anything or touching the channel's list, which callers see to.
// The locals stand before the guard so that they are destroyed after it: the requester's
// destructor may be user code and must not run under stateMutex_.
void ClientRPC::forget() {
  ChannelRPCRequester::shared_pointer released;
  DirectRPCPtr road;
  PVStructurePtr spare;
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  destroyed_ = true;
  released = std::move(requester_);
  road = std::move(direct_);
  spare = std::move(spareArgument_);
}

void ClientRPC::finish() {
  ChannelRPCRequester::shared_pointer released;
  PVStructurePtr spare;
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  // The call-back that delivered the final answer may itself have destroyed the proxy; it then
  // stays destroyed and does not become finished.
  if (destroyed_)
    return;
  destroyed_ = true;
  finished_ = true;
  // Must come before the move below, which empties requester_. This reference does not keep the
  // requester alive; request() tries to lock it when it has a failure to report.
  finishedRequester_ = requester_;
  released = std::move(requester_);
  spare = std::move(spareArgument_);
}

bool ClientRPC::isFinished() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  return finished_;
}

bool ClientRPC::isDestroyed() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  return destroyed_;
}

// Returns an owning copy, so the caller can call the requester after stateMutex_ is released, even
// if another thread ends the proxy meanwhile.
ChannelRPCRequester::shared_pointer ClientRPC::liveRequester() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  return requester_;
}

// ---------------------------------------------------------------------------------------------
// ClientChannel

ClientChannel::ClientChannel(const ClientQueuePtr& queue,
                             const ChannelProvider::shared_pointer& provider,
                             const String& channelName,
                             const ChannelRequester::shared_pointer& requester,
                             const String& requesterName, short priority, std::uint32_t id)
    : queue(queue),
      provider(provider),
      channelName(channelName),
      requesterName(requesterName),
      priority(priority),
      id(id),
      requester_(requester) {}

void ClientChannel::message(const String& text, MessageType messageType) {
  ChannelRequester::shared_pointer live = liveRequester();
  if (live)
    live->message(text, messageType);
}

// Ends the channel at once for the user and leaves telling the servers to channelDestroyed on the
// client thread. Further calls return early, so that work is posted once.
void ClientChannel::destroy() {
  ChannelRequester::shared_pointer released;
  FewPointers<ClientRPC> requests;
  {
    std::lock_guard<morvel::Mutex> deliver(deliverMutex);
    {
      std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
      if (destroyed_)
        return;
      destroyed_ = true;
      state_ = DESTROYED;
      connectedTo_ = 0;
      released = std::move(requester_);
      // The list is taken over here and its proxies are forgotten after stateMutex_ is released,
      // so the channel's and a proxy's state locks are not held together.
      requests.swap(rpcs_);
    }
    // Destroying a channel destroys its request objects; the server does the same on its side.
    for (auto& entry : requests)
      entry->forget();
  }
  ClientChannelPtr self = shared_from_this();
  queue->post([self](ClientContext& context) { context.channelDestroyed(self); });
}

// Empty while unconnected; a server at address 7 gives "inproc:7".
String ClientChannel::getRemoteAddress() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  if (connectedTo_ == 0)
    return String();
  return "inproc:" + std::to_string(connectedTo_);
}

Channel::ConnectionState ClientChannel::getConnectionState() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  return static_cast<ConnectionState>(state_);
}

std::shared_ptr<ChannelRequester> ClientChannel::getChannelRequester() {
  return liveRequester();
}

bool ClientChannel::isConnected() {
  return getConnectionState() == CONNECTED;
}

void ClientChannel::getField(const GetFieldRequester::shared_pointer& getFieldRequester,
                             const String& /*subField*/) {
  if (getFieldRequester)
    getFieldRequester->getDone(notSupported("getField"), FieldConstPtr());
}

// There is no requester here to carry a failed status, so the refusal is thrown.
AccessRights ClientChannel::getAccessRights(const PVFieldPtr& /*pvField*/) {
  throw std::runtime_error("getAccessRights not supported by the lantra client");
}

// Like the other unsupported operations, this reports the error on the caller's thread before it
// returns null, so a requester is not left waiting for a connect call.
ChannelProcess::shared_pointer ClientChannel::createChannelProcess(
    const ChannelProcessRequester::shared_pointer& channelProcessRequester,
    const PVStructurePtr& /*pvRequest*/) {
  if (channelProcessRequester) {
    channelProcessRequester->channelProcessConnect(notSupported("ChannelProcess"),
                                                   ChannelProcess::shared_pointer());
  }
  return ChannelProcess::shared_pointer();
}

ChannelGet::shared_pointer ClientChannel::createChannelGet(
    const ChannelGetRequester::shared_pointer& channelGetRequester,
    const PVStructurePtr& /*pvRequest*/) {
  if (channelGetRequester) {
    channelGetRequester->channelGetConnect(notSupported("ChannelGet"), ChannelGet::shared_pointer(),
                                           PVStructurePtr(), BitSetPtr());
  }
  return ChannelGet::shared_pointer();
}

ChannelPut::shared_pointer ClientChannel::createChannelPut(
    const ChannelPutRequester::shared_pointer& channelPutRequester,
    const PVStructurePtr& /*pvRequest*/) {
  if (channelPutRequester) {
    channelPutRequester->channelPutConnect(notSupported("ChannelPut"), ChannelPut::shared_pointer(),
                                           PVStructurePtr(), BitSetPtr());
  }
  return ChannelPut::shared_pointer();
}

ChannelPutGet::shared_pointer ClientChannel::createChannelPutGet(
    const ChannelPutGetRequester::shared_pointer& channelPutGetRequester,
    const PVStructurePtr& /*pvRequest*/) {
  if (channelPutGetRequester) {
    channelPutGetRequester->channelPutGetConnect(notSupported("ChannelPutGet"),
                                                 ChannelPutGet::shared_pointer(), PVStructurePtr(),
                                                 PVStructurePtr());
  }
  return ChannelPutGet::shared_pointer();
}

// Registers the proxy, then has the client thread create it on the server. A null return follows a
// failed channelRPCConnect, except for a null requester, which has nobody to tell.
ChannelRPC::shared_pointer ClientChannel::createChannelRPC(
    const ChannelRPCRequester::shared_pointer& channelRPCRequester,
    const PVStructurePtr& pvRequest) {
  if (!channelRPCRequester)
    return ChannelRPC::shared_pointer();
  auto rpc = makeSharedOnOwnLines<ClientRPC>(shared_from_this(), nextClientRequestId(),
                                             channelRPCRequester,
                                             channelRPCRequester->getRequesterName(), pvRequest);
  bool live;
  {
    std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
    // Tested under the same lock as the insertion, so destroy() either finds the new proxy in its
    // list or makes this call fail.
    live = !destroyed_;
    // The place is searched because ids are drawn before the lock: a thread holding id 8 may
    // insert before the one holding 7, and 7 must still go in front.
    if (live)
      rpcs_.insert(rpcFor(rpcs_, rpc->id), rpc);
  }
  if (live && queue->post([rpc](ClientContext& context) { context.rpcAdded(rpc); }))
    return rpc;
  // Finds nothing if the proxy was not inserted, which is harmless.
  removeRPC(rpc->id);
  rpc->forget();
  // With live true it was the post that failed, so the client has stopped; otherwise the channel
  // was already destroyed.
  channelRPCRequester->channelRPCConnect(Status::error(live ? kClientStopped : kChannelDestroyed),
                                         ChannelRPC::shared_pointer());
  return ChannelRPC::shared_pointer();
}

MonitorPtr ClientChannel::createMonitor(const std::shared_ptr<MonitorRequester>& monitorRequester,
                                        const PVStructurePtr& /*pvRequest*/) {
  if (monitorRequester) {
    monitorRequester->monitorConnect(notSupported("Monitor"), MonitorPtr(), StructureConstPtr());
  }
  return MonitorPtr();
}

ChannelArray::shared_pointer ClientChannel::createChannelArray(
    const ChannelArrayRequester::shared_pointer& channelArrayRequester,
    const PVStructurePtr& /*pvRequest*/) {
  if (channelArrayRequester) {
    channelArrayRequester->channelArrayConnect(notSupported("ChannelArray"),
                                               ChannelArray::shared_pointer(), PVArrayPtr());
  }
  return ChannelArray::shared_pointer();
}

void ClientChannel::printInfo() {
  String text;
  printInfo(&text);
  std::printf("%s\n", text.c_str());
}

// Appends to out, for example "lantra channel pump CONNECTED inproc:7", leaving the address off
// when there is no server. A null out is ignored.
void ClientChannel::printInfo(StringBuilder out) {
  if (!out)
    return;
  String remote = getRemoteAddress();
  *out += "lantra channel " + channelName + " " + ConnectionStateNames[getConnectionState()];
  if (!remote.empty())
    *out += " " + remote;
}

// Does what destroy() does but posts nothing, for use when the client is stopping and its queue
// takes no more work. After an earlier destroy() it finds nothing left to release.
void ClientChannel::forget() {
  ChannelRequester::shared_pointer released;
  FewPointers<ClientRPC> requests;
  std::lock_guard<morvel::Mutex> deliver(deliverMutex);
  {
    std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
    destroyed_ = true;
    state_ = DESTROYED;
    connectedTo_ = 0;
    released = std::move(requester_);
    requests.swap(rpcs_);
  }
  for (auto& entry : requests)
    entry->forget();
}

bool ClientChannel::isDestroyed() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  return destroyed_;
}

ChannelRequester::shared_pointer ClientChannel::liveRequester() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  return requester_;
}

void ClientChannel::setConnection(ConnectionState newState, Address newServer) {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  // Keeps DESTROYED final: a connection reported late cannot bring the channel back.
  if (destroyed_)
    return;
  state_ = newState;
  connectedTo_ = newServer;
}

// Returns a copy, so the client thread can walk it while call-backs add or remove proxies.
std::vector<ClientRPCPtr> ClientChannel::rpcList() {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  return std::vector<ClientRPCPtr>(rpcs_.begin(), rpcs_.end());
}

ClientRPCPtr ClientChannel::findRPC(std::uint32_t requestId) {
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  auto found = rpcFor(rpcs_, requestId);
  // The search may land on the next higher id: with 3 and 8 present, 5 lands on 8 and must give
  // null.
  return found == rpcs_.end() || (*found)->id != requestId ? ClientRPCPtr() : *found;
}

void ClientChannel::removeRPC(std::uint32_t requestId) {
  // Declared before the guard, so that if this is the last reference, the proxy is destroyed after
  // stateMutex_ is released.
  ClientRPCPtr removed;
  std::lock_guard<morvel::PlainMutex> guard(stateMutex_);
  auto found = rpcFor(rpcs_, requestId);
  if (found == rpcs_.end() || (*found)->id != requestId)
    return;
  removed = std::move(*found);
  rpcs_.erase(found);
}

}  // namespace lantra
}  // namespace tarvic
