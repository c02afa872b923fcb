#include "ezchannelRPC.h"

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

String statusText(const Status& status) {
  int type = status.getType();
  if (type < Status::STATUSTYPE_OK || type > Status::STATUSTYPE_FATAL) {
    type = Status::STATUSTYPE_FATAL;
  }
  return String(Status::StatusTypeName[type]) + " " + status.getMessage();
}

}  // namespace

EZChannelRPC::EZChannelRPC(const String& channelName) : EZChannelRPC(channelName, nullptr) {}

EZChannelRPC::EZChannelRPC(const String& channelName, const PVStructurePtr& pvRequest)
    : channelName(channelName),
      pvRequest(pvRequest),
      requesterName("ezchannelRPC"),
      isOK(true),
      event(false),
      connectionState(Channel::NEVER_CONNECTED) {
  tarvicThreadOnce(&initOnce, initStatic, nullptr);
}

EZChannelRPC::~EZChannelRPC() = default;

bool EZChannelRPC::connect(double timeOut) {
  if (!pvRequest) {
    Requester::shared_pointer self = getPtrSelf();
    pvRequest = morvel::getCreateRequest()->createRequest(defaultRequest, self);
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
  if (!event.wait(timeOut))
    return false;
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
  return isOK;
}

PVStructurePtr EZChannelRPC::request(const PVStructurePtr& argument, bool lastRequest) {
  issueRequest(argument, lastRequest);
  return waitRequest();
}

void EZChannelRPC::issueRequest(const PVStructurePtr& argument, bool lastRequest) {
  event.tryWait();
  ChannelRPCPtr current;
  {
    Lock guard(stateMutex);
    current = channelRPC;
    if (!current)
      pvResponse.reset();
    // After its last request the request object is finished and would leave any further
    // request unanswered, so it is released now; the next request needs a new connect.
    if (lastRequest)
      channelRPC.reset();
  }
  if (!current) {
    // Nothing is sent; the signal lets a following waitRequest return null at once.
    fail(notConnected);
    return;
  }
  current->request(argument, lastRequest);
}

PVStructurePtr EZChannelRPC::waitRequest() {
  bool woken = event.wait();
  Lock guard(stateMutex);
  if (!woken) {
    isOK = false;
    lastMessage = "event.wait failed\n";
    pvResponse.reset();
  }
  return pvResponse;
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
    if (status.isOK()) {
      this->channelRPC = channelRPC;
    } else {
      // A refused request object is never used: requests on it would not be answered.
      this->channelRPC.reset();
      isOK = false;
      lastMessage = statusText(status);
    }
  }
  event.signal();
}

void EZChannelRPC::requestDone(const Status& status, const PVStructurePtr& pvResponse) {
  {
    Lock guard(stateMutex);
    this->pvResponse = pvResponse;
    if (!status.isOK()) {
      isOK = false;
      lastMessage = statusText(status);
    }
  }
  event.signal();
}

void EZChannelRPC::fail(const String& text) {
  {
    Lock guard(stateMutex);
    isOK = false;
    lastMessage = text;
  }
  event.signal();
}

}  // namespace lantra
}  // namespace tarvic
