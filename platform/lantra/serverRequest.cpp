// ServedRPC and the server's requesters for request objects.
#include "serverRequest.h"
#include "servePool.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "morvel/pvData.h"

namespace tarvic {
namespace lantra {

namespace {

const char* const kRequestObjectDestroyed = "request object destroyed";

Status roadFailure(const char* text) {
  return Status(Status::STATUSTYPE_FATAL, text);
}

// The in-process request that runs on this thread (the innermost, when a service calls
// another one from inside its request).
struct InCall {
  ServedRPC* served;
  DirectAnswer* caller;
};
thread_local InCall inCall = {nullptr, nullptr};

class InCallScope {
 public:
  InCallScope(ServedRPC* served, DirectAnswer* caller) : saved_(inCall) {
    inCall = InCall{served, caller};
  }
  ~InCallScope() { inCall = saved_; }
  InCallScope(const InCallScope&) = delete;
  InCallScope& operator=(const InCallScope&) = delete;

 private:
  const InCall saved_;
};

}  // namespace

void postToWorkers(std::function<void()> work) {
  postToPool(std::move(work));
}

ServedRPC::ServedRPC(const ServerLinkPtr& link, Address client, std::uint32_t channelId,
                     std::uint32_t requestId, ChannelCounters* counters)
    : link_(link),
      client_(client),
      clientRemote_(Hub::get().isRemoteClient(client)),
      channelId_(channelId),
      requestId_(requestId),
      counters_(counters) {}

void ServedRPC::setRPC(const ChannelRPCPtr& rpc) {
  std::lock_guard<morvel::PlainMutex> guard(mutex_);
  if (!rpc_ && !finished_)
    rpc_ = rpc;
}

ChannelRPCPtr ServedRPC::letGo() {
  std::lock_guard<morvel::PlainMutex> guard(mutex_);
  finished_ = true;
  queue_.clear();
  spareResponse_.reset();
  return std::move(rpc_);
}

void ServedRPC::attach(const std::weak_ptr<DirectAnswer>& answer) {
  std::lock_guard<morvel::PlainMutex> guard(mutex_);
  direct_ = answer;
}

void ServedRPC::request(const PVStructurePtr& argument, bool lastRequest, DirectAnswer& caller) {
  ChannelRPCPtr rpc;
  {
    std::lock_guard<morvel::PlainMutex> guard(mutex_);
    if (!finished_ && rpc_) {
      rpc = rpc_;
      ++pending_;
      if (lastRequest)
        finished_ = true;
    }
  }
  if (!rpc) {
    caller.directAnswer(roadFailure(kRequestObjectDestroyed), PVStructurePtr());
    return;
  }
  InCallScope scope(this, &caller);
  invoke(rpc, argument, lastRequest);
}

int ServedRPC::cancelPending() {
  std::lock_guard<morvel::PlainMutex> guard(mutex_);
  const int cancelled = pending_;
  pending_ = 0;
  arrivals_.clear();
  return cancelled;
}

void ServedRPC::requestFromMessage(const PVStructurePtr& argument, bool lastRequest) {
  {
    std::lock_guard<morvel::PlainMutex> guard(mutex_);
    if (finished_ && queue_.empty() && !running_) {
      // Answered below, outside the lock.
    } else {
      queue_.push_back(Queued{argument, lastRequest, Clock::now()});
      if (running_ || !open_)
        return;
      running_ = true;
      std::weak_ptr<ServedRPC> self = shared_from_this();
      postToWorkers([self] {
        if (ServedRPCPtr served = self.lock())
          served->runQueued();
      });
      return;
    }
  }
  sendAnswer(roadFailure(kRequestObjectDestroyed), PVStructurePtr());
}

void ServedRPC::open() {
  {
    std::lock_guard<morvel::PlainMutex> guard(mutex_);
    open_ = true;
    if (running_ || queue_.empty())
      return;
    running_ = true;
  }
  std::weak_ptr<ServedRPC> self = shared_from_this();
  postToWorkers([self] {
    if (ServedRPCPtr served = self.lock())
      served->runQueued();
  });
}

void ServedRPC::refuseWaiting(const Status& status) {
  std::size_t waiting = 0;
  {
    std::lock_guard<morvel::PlainMutex> guard(mutex_);
    if (open_)
      return;
    finished_ = true;
    while (!queue_.empty()) {
      queue_.pop_front();
      ++waiting;
    }
  }
  for (std::size_t i = 0; i < waiting; ++i)
    sendAnswer(status, PVStructurePtr());
}

// One worker at a time runs a request object's queue, so its requests keep their order.
void ServedRPC::runQueued() {
  for (;;) {
    Queued next;
    ChannelRPCPtr rpc;
    {
      std::lock_guard<morvel::PlainMutex> guard(mutex_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      if (!finished_ && rpc_) {
        rpc = rpc_;
        ++pending_;
        arrivals_.push_back(next.arrived);
        if (next.lastRequest)
          finished_ = true;
      }
    }
    if (!rpc) {
      sendAnswer(roadFailure(kRequestObjectDestroyed), PVStructurePtr());
      continue;
    }
    invoke(rpc, next.argument, next.lastRequest);
  }
}

void ServedRPC::invoke(const ChannelRPCPtr& rpc, const PVStructurePtr& argument, bool lastRequest) {
  counters_->countCall();
  std::string what;
  const bool ok = callGuarded([&] { rpc->request(argument, lastRequest); }, &what);
  if (lastRequest) {
    // The request object ends with its last request; the server keeps nothing of it.
    std::lock_guard<morvel::PlainMutex> guard(mutex_);
    rpc_.reset();
  }
  if (!ok) {
    const std::string text = "service failed: " + what;
    counters_->countException(text);
    // Only when the request object had not answered before it threw; counted once, as the
    // exception it is, not again as the error status that carries it.
    deliver(Status::error(text), PVStructurePtr(), nullptr, false);
  }
}

void ServedRPC::answer(const Status& status, const PVStructurePtr& response) {
  deliver(status, response, nullptr);
}

bool ServedRPC::answerInCall(ServedRPC* served, const Status& status,
                             const PVStructurePtr& response) {
  const InCall current = inCall;
  if (!served || served != current.served)
    return false;
  served->deliver(status, response, current.caller);
  return true;
}

void ServedRPC::deliver(const Status& status, const PVStructurePtr& response, DirectAnswer* caller,
                        bool countStatus) {
  std::shared_ptr<DirectAnswer> held;
  DirectAnswer* direct = caller;
  PVStructurePtr copy;
  bool hasArrival = false;
  Clock::time_point arrived;
  {
    std::lock_guard<morvel::PlainMutex> guard(mutex_);
    // Only the first answer to a request counts; a further one would be taken for the
    // answer of the client's next request.
    if (pending_ == 0)
      return;
    --pending_;
    if (!direct) {
      held = direct_.lock();
      direct = held.get();
    }
    if (direct) {
      // Copied now: the service may change its response once we return. Copying runs no
      // user code; the next answer refills this copy only if the client has let go of it.
      copy = morvel::deepCopyInto(response, std::move(spareResponse_));
      if (!finished_)
        spareResponse_ = copy;
    }
    if (!arrivals_.empty()) {
      hasArrival = true;
      arrived = arrivals_.front();
      arrivals_.pop_front();
    }
  }
  if (countStatus && !status.isOK())
    counters_->countErrorStatus(status.getMessage());
  if (hasArrival)
    counters_->countLatency(std::chrono::duration<double>(Clock::now() - arrived).count());
  if (direct) {
    direct->directAnswer(status, copy);
    return;
  }
  // Copied now: the service may change its response once we return (encoded, for a remote
  // client, before send returns).
  sendAnswer(status, clientRemote_ ? response : copyData(response));
}

void ServedRPC::sendAnswer(const Status& status, const PVStructurePtr& response) {
  Message message(Message::response);
  message.channelId = channelId_;
  message.requestId = requestId_;
  message.status = status;
  message.data = response;
  const Address from = link_->address.load();
  if (from == 0 || !Hub::get().send(from, client_, std::move(message)))
    counters_->countTransportFailure("answer not delivered: client gone");
}

void ServerFindRequester::channelFindResult(const Status& status,
                                            const ChannelFind::shared_pointer& /*find*/,
                                            bool wasFound) {
  // A server answers only the searches it can serve, unless asked to say so.
  const bool found = wasFound && status.isOK();
  if ((!found && !answerNotFound_) || answered_.exchange(true))
    return;
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const Address client = client_;
  const std::uint32_t channelId = channelId_;
  queue->post([client, channelId, found](ServerLoop& loop) {
    loop.searchAnswered(client, channelId, found);
  });
}

void ServerChannelRequester::message(const String& text, MessageType messageType) {
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  queue->post([key, text, messageType](ServerLoop& loop) {
    loop.forwardMessage(key, 0, text, messageType);
  });
}

void ServerChannelRequester::channelCreated(const Status& status,
                                            const Channel::shared_pointer& channel) {
  if (answered_.exchange(true))
    return;
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  const std::uint64_t serial = serial_;
  queue->post([key, serial, status, channel](ServerLoop& loop) {
    loop.channelAnswered(key, serial, status, channel);
  });
}

void ServerChannelRequester::channelStateChange(const Channel::shared_pointer& /*channel*/,
                                                Channel::ConnectionState connectionState) {
  if (connectionState != Channel::DISCONNECTED && connectionState != Channel::DESTROYED)
    return;
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  const std::uint64_t serial = serial_;
  queue->post([key, serial](ServerLoop& loop) { loop.channelLost(key, serial); });
}

void ServerRPCRequester::message(const String& text, MessageType messageType) {
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  const std::uint32_t requestId = requestId_;
  queue->post([key, requestId, text, messageType](ServerLoop& loop) {
    loop.forwardMessage(key, requestId, text, messageType);
  });
}

void ServerRPCRequester::channelRPCConnect(const Status& status,
                                           const ChannelRPC::shared_pointer& channelRPC) {
  if (answered_.exchange(true))
    return;
  if (status.isOK() && channelRPC) {
    if (ServedRPCPtr served = served_.lock())
      served->setRPC(channelRPC);
  }
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  const std::uint32_t requestId = requestId_;
  const std::uint64_t serial = serial_;
  queue->post([key, requestId, serial, status, channelRPC](ServerLoop& loop) {
    loop.rpcAnswered(key, requestId, serial, status, channelRPC);
  });
}

void ServerRPCRequester::requestDone(const Status& status, const PVStructurePtr& pvResponse) {
  if (ServedRPC::answerInCall(servedAddress_, status, pvResponse))
    return;
  if (ServedRPCPtr served = served_.lock())
    served->answer(status, pvResponse);
}

}  // namespace lantra
}  // namespace tarvic
