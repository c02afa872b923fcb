#include "ezchannelRPC.h"

#include <algorithm>
#include <cstdio>

#include "lantra/channelAccess.h"
#include "lantra/clientFactory.h"
#include "morvel/createRequest.h"
#include "tarvic/tarvicThread.h"

namespace tarvic {
namespace lantra {

using morvel::Lock;

// The client provider is started by the first object and stopped only at process exit, so
// that objects made and released one after another share one client.
static tarvicThreadOnceId initOnce = TARVIC_THREAD_ONCE_INIT;

static void deleteStatic(void*) {
  ClientFactory::stop();
}

static void initStatic(void*) {
  ClientFactory::start();
  tarvicAtExit(deleteStatic, nullptr);
}

namespace {

const char* const defaultRequest = "record[process=true]field()";
const char* const clientProviderName = "lantra";
const char* const notConnected = "not connected";

// Keeps status in kept, which stays null for Status::Ok (see lastStatus).
void keepStatus(std::unique_ptr<Status>& kept, const Status& status) {
  if (status.getType() == Status::STATUSTYPE_OK && status.getMessage().empty())
    kept.reset();
  else
    kept.reset(new Status(status));
}

String statusText(const Status& status) {
  int type = status.getType();
  if (type < Status::STATUSTYPE_OK || type > Status::STATUSTYPE_FATAL) {
    type = Status::STATUSTYPE_FATAL;
  }
  return String(Status::StatusTypeName[type]) + " " + status.getMessage();
}

String stateText(Channel::ConnectionState state) {
  switch (state) {
    case Channel::NEVER_CONNECTED:
      return "channel never connected";
    case Channel::CONNECTED:
      return "channel connected";
    case Channel::DISCONNECTED:
      return "channel disconnected";
    case Channel::DESTROYED:
      break;
  }
  return "channel destroyed";
}

String timedOut(double timeOut) {
  char text[64];
  std::snprintf(text, sizeof text, "request timed out after %g s", timeOut);
  return text;
}

std::chrono::steady_clock::time_point deadlineAfter(double timeOut) {
  // Far enough for any wait, near enough not to overflow the clock.
  const double seconds = timeOut > 0 ? std::min(timeOut, 1e9) : 0;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

}  // namespace

EZChannelRPC::EZChannelRPC(const String& channelName) : EZChannelRPC(channelName, nullptr) {}

EZChannelRPC::EZChannelRPC(const String& channelName, const PVStructurePtr& pvRequest)
    : channelName(channelName),
      pvRequest(pvRequest),
      isOK(true),
      requestPending(false),
      answerArrived(false),
      rpcConnectArrived(false),
      rpcGivenUp(false),
      event(false),
      connectionState(Channel::NEVER_CONNECTED) {
  tarvicThreadOnce(&initOnce, initStatic, nullptr);
}

EZChannelRPC::~EZChannelRPC() = default;

bool EZChannelRPC::connect(double timeOut) {
  if (!pvRequest) {
    Requester::shared_pointer self = getPtrSelf();
    // One read-only default structure for every client, and handed on without a copy.
    pvRequest = morvel::getCreateRequest()->sharedRequest(defaultRequest, self);
  }
  issueConnect();
  return waitConnect(timeOut);
}

void EZChannelRPC::issueConnect() {
  ChannelRequester::shared_pointer self = getPtrSelf();
  event.tryWait();
  ChannelProvider::shared_pointer provider = getChannelAccess()->getProvider(clientProviderName);
  if (!provider) {
    fail(String("no client provider named ") + clientProviderName);
    return;
  }
  ChannelPtr created =
      provider->createChannel(channelName, self, ChannelProvider::PRIORITY_DEFAULT);
  // channelCreated may have stored the channel already; the result is the same object. A
  // channel made by an earlier connect is released here, not destroyed.
  Lock guard(stateMutex);
  channel = created;
}

bool EZChannelRPC::waitConnect(double timeOut) {
  ChannelRPCRequester::shared_pointer self = getPtrSelf();
  if (!event.wait(timeOut)) {
    // getMessage() keeps what it said; the status tells the time-out.
    Lock guard(stateMutex);
    char text[64];
    std::snprintf(text, sizeof text, "connect timed out after %g s", timeOut);
    keepStatus(lastStatus, Status(Status::STATUSTYPE_FATAL, text));
    return false;
  }
  ChannelPtr current;
  {
    Lock guard(stateMutex);
    if (!isOK)
      return false;
    current = channel;
  }
  if (!current) {
    fail(notConnected);
    return false;
  }
  {
    Lock guard(stateMutex);
    rpcConnectArrived = false;
    rpcGivenUp = false;
    requestPending = false;
    answerArrived = false;
  }
  ChannelRPCPtr created = current->createChannelRPC(self, pvRequest);
  {
    // channelRPCConnect may come before or after the result. A refusal that came first
    // has cleared channelRPC, and the object returned anyway must not be used.
    Lock guard(stateMutex);
    if (created && isOK)
      channelRPC = created;
  }
  event.wait();
  Lock guard(stateMutex);
  if (isOK)
    keepStatus(lastStatus, Status::Ok);
  return isOK;
}

PVStructurePtr EZChannelRPC::request(const PVStructurePtr& argument, bool lastRequest) {
  issueRequest(argument, lastRequest);
  return waitRequest();
}

PVStructurePtr EZChannelRPC::requestWithin(const PVStructurePtr& argument, double timeOut,
                                           bool lastRequest) {
  const Clock::time_point deadline = deadlineAfter(timeOut);
  sendRequest(argument, lastRequest, deadline, timeOut);
  return awaitAnswer(deadline, timeOut);
}

void EZChannelRPC::issueRequest(const PVStructurePtr& argument, bool lastRequest) {
  sendRequest(argument, lastRequest, Clock::time_point::max(), 0);
}

PVStructurePtr EZChannelRPC::waitRequest() {
  return awaitAnswer(Clock::time_point::max(), 0);
}

PVStructurePtr EZChannelRPC::waitRequest(double timeOut) {
  return awaitAnswer(deadlineAfter(timeOut), timeOut);
}

void EZChannelRPC::sendRequest(const PVStructurePtr& argument, bool lastRequest,
                               Clock::time_point deadline, double timeOut) {
  event.tryWait();
  ChannelRPCPtr current;
  bool remake;
  {
    Lock guard(stateMutex);
    // Whatever the previous request left is not this one's answer.
    requestPending = false;
    answerArrived = false;
    pvResponse.reset();
    keepStatus(lastStatus, Status::Ok);
    if (!channel || (!channelRPC && !rpcGivenUp)) {
      // Nothing is sent; the signal lets a following waitRequest return null at once.
      failRoad(notConnected);
      return;
    }
    if (connectionState != Channel::CONNECTED) {
      failRoad(stateText(connectionState));
      return;
    }
    remake = rpcGivenUp;
    current = channelRPC;
    // Set before the request goes out: in this process the answer may come inside it.
    if (!remake)
      requestPending = true;
  }
  if (remake) {
    if (!remakeRequestObject(deadline, timeOut))
      return;
    Lock guard(stateMutex);
    current = channelRPC;
    requestPending = true;
  }
  current->request(argument, lastRequest);
}

bool EZChannelRPC::remakeRequestObject(Clock::time_point deadline, double timeOut) {
  ChannelRPCRequester::shared_pointer self = getPtrSelf();
  ChannelPtr current;
  {
    Lock guard(stateMutex);
    current = channel;
    rpcConnectArrived = false;
    channelRPC.reset();
  }
  ChannelRPCPtr created = current->createChannelRPC(self, pvRequest);
  for (;;) {
    {
      Lock guard(stateMutex);
      if (rpcConnectArrived) {
        if (!channelRPC) {
          // Refused: channelRPCConnect kept its status text; the road failed.
          keepStatus(lastStatus, Status(Status::STATUSTYPE_FATAL, lastMessage));
          return false;
        }
        rpcGivenUp = false;
        return true;
      }
      if (connectionState != Channel::CONNECTED) {
        failRoad(stateText(connectionState));
        return false;
      }
    }
    if (!waitUntil(deadline)) {
      Lock guard(stateMutex);
      if (rpcConnectArrived)
        continue;
      failRoad(timedOut(timeOut));
      break;
    }
  }
  // Not answered in time: this one is given up too.
  if (created)
    created->destroy();
  return false;
}

PVStructurePtr EZChannelRPC::awaitAnswer(Clock::time_point deadline, double timeOut) {
  for (;;) {
    {
      Lock guard(stateMutex);
      answerAwaited = false;
      if (answerArrived) {
        answerArrived = false;
        // Handed over, not kept: the road refills its answer copy once nobody holds it.
        return std::move(pvResponse);
      }
      if (!requestPending)
        return PVStructurePtr();
      if (connectionState != Channel::CONNECTED) {
        requestPending = false;
        failRoad(stateText(connectionState));
        return PVStructurePtr();
      }
      answerAwaited = true;
    }
    bool woken = deadline == Clock::time_point::max() ? event.wait() : waitUntil(deadline);
    if (woken)
      continue;
    ChannelRPCPtr givenUp;
    {
      Lock guard(stateMutex);
      answerAwaited = false;
      if (answerArrived)
        continue;
      requestPending = false;
      pvResponse.reset();
      if (deadline == Clock::time_point::max()) {
        isOK = false;
        lastMessage = "event.wait failed\n";
        keepStatus(lastStatus, Status(Status::STATUSTYPE_FATAL, lastMessage));
        return PVStructurePtr();
      }
      failRoad(timedOut(timeOut));
      // The request object may still answer this request; destroyed, it never will, so its
      // answer cannot be taken for a later request's. The next request makes a new one.
      givenUp = std::move(channelRPC);
      rpcGivenUp = true;
    }
    if (givenUp)
      givenUp->destroy();
    return PVStructurePtr();
  }
}

bool EZChannelRPC::waitUntil(Clock::time_point deadline) {
  const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  if (left <= 0)
    return event.tryWait();
  return event.wait(left);
}

Status EZChannelRPC::getStatus() const {
  Lock guard(stateMutex);
  return lastStatus ? *lastStatus : Status::Ok;
}

String EZChannelRPC::getMessage() {
  Lock guard(stateMutex);
  return lastMessage;
}

void EZChannelRPC::destroy() {
  Lock guard(mutex);
  ChannelPtr current;
  {
    Lock stateGuard(stateMutex);
    current = channel;
  }
  if (!current)
    return;
  // The channel may report DESTROYED from inside destroy(); stateMutex is free for that.
  current->destroy();
  Lock stateGuard(stateMutex);
  channel.reset();
  pvRequest.reset();
  channelRPC.reset();
  pvResponse.reset();
  requestPending = false;
  answerArrived = false;
  rpcGivenUp = false;
}

String EZChannelRPC::getRequesterName() {
  return requesterName;
}

void EZChannelRPC::message(const String& message, MessageType messageType) {
  Lock guard(stateMutex);
  lastMessage = morvel::getMessageTypeName(messageType) + " " + message;
}

void EZChannelRPC::channelCreated(const Status& status, const ChannelPtr& channel) {
  bool ok = status.isOK();
  {
    Lock guard(stateMutex);
    isOK = ok;
    this->channel = channel;
    keepStatus(lastStatus, status);
    if (!ok)
      lastMessage = statusText(status);
  }
  // On success the connection is signalled by channelStateChange.
  if (!ok)
    event.signal();
}

void EZChannelRPC::channelStateChange(const ChannelPtr& channel,
                                      Channel::ConnectionState connectionState) {
  {
    Lock guard(stateMutex);
    // A channel released by destroy() or by a later connect may still report; listening to
    // it would bring it back, or wake a caller who waits for another channel.
    if (!channel || channel != this->channel)
      return;
    this->connectionState = connectionState;
  }
  event.signal();
}

void EZChannelRPC::channelRPCConnect(const Status& status, const ChannelRPCPtr& channelRPC) {
  {
    Lock guard(stateMutex);
    rpcConnectArrived = true;
    if (status.isOK()) {
      this->channelRPC = channelRPC;
    } else {
      // A refused request object is never used: requests on it would not be answered.
      this->channelRPC.reset();
      isOK = false;
      lastMessage = statusText(status);
      keepStatus(lastStatus, status);
    }
  }
  event.signal();
}

void EZChannelRPC::requestDone(const Status& status, const PVStructurePtr& pvResponse) {
  bool wake;
  {
    Lock guard(stateMutex);
    // Only the request in flight is answered; anything else (a second answer, an answer
    // after the wait gave up) belongs to no request of this caller.
    if (!requestPending)
      return;
    requestPending = false;
    answerArrived = true;
    keepStatus(lastStatus, status);
    this->pvResponse = pvResponse;
    if (!status.isOK()) {
      isOK = false;
      lastMessage = statusText(status);
    }
    wake = answerAwaited;
  }
  if (wake)
    event.signal();
}

void EZChannelRPC::failRoad(const String& text) {
  isOK = false;
  lastMessage = text;
  keepStatus(lastStatus, Status(Status::STATUSTYPE_FATAL, text));
  event.signal();
}

void EZChannelRPC::fail(const String& text) {
  {
    Lock guard(stateMutex);
    isOK = false;
    lastMessage = text;
    keepStatus(lastStatus, Status(Status::STATUSTYPE_FATAL, text));
  }
  event.signal();
}

}  // namespace lantra
}  // namespace tarvic
