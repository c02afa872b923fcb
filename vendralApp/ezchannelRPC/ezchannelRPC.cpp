#include "ezchannelRPC.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "lantra/channelAccess.h"
#include "lantra/clientFactory.h"
#include "lantra/network.h"
#include "lantra/serverStats.h"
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

const char* const kDefaultRequest = "record[process=true]field()";
const char* const kClientProviderName = "lantra";
const char* const kNotConnected = "not connected";
const char* const kInterrupted = "interrupted";
// How often a wait asks the interrupt check.
const double kCheckPeriod = 0.05;
// A caller whose answers come quickly watches its event for a while before it sleeps: waking a
// sleeping thread costs tens of microseconds on some machines, as much as a round trip on
// loopback. It watches only while its last answer came within LANTRA_CLIENT_WATCH_US of its
// request, until a little after the answer is due, and only while no other caller of the
// process waits, so that callers of slow hosts, and many callers at once, cost no processor
// for it.
std::chrono::microseconds watchAtMost() {
  static const std::chrono::microseconds atMost(
      static_cast<std::chrono::microseconds::rep>(clientWatchMicros()));
  return atMost;
}
std::atomic<int> callersWaiting{0};  // for an answer, in this process

struct WaitingCaller {
  WaitingCaller() { callersWaiting.fetch_add(1, std::memory_order_relaxed); }
  ~WaitingCaller() { callersWaiting.fetch_sub(1, std::memory_order_relaxed); }
};

// Tells the processor that this thread spins, so that it spends less on the loop.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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

bool isInProcess(const ChannelPtr& channel) {
  return channel && channel->getRemoteAddress().compare(0, 7, "inproc:") == 0;
}

// One request on a thread of its own (see setRequestThread). The thread holds the request
// object and the argument until the service returns; the next such request, and the exit
// hook, join the threads whose service has returned, so one left in a service that never
// returns costs only itself.
class RequestCarrier : public tarvicThreadRunable {
 public:
  RequestCarrier(const ChannelRPCPtr& rpc, const PVStructurePtr& argument, bool lastRequest)
      : rpc_(rpc),
        argument_(argument),
        lastRequest_(lastRequest),
        thread(*this, "ezchannelRPCRequest", tarvicThreadGetStackSize(tarvicThreadStackBig), 50) {}

  void run() override {
    try {
      rpc_->request(argument_, lastRequest_);
    } catch (...) {
      // The request object answers its requester; nothing is left to tell here.
    }
    rpc_.reset();
    argument_.reset();
    // Only the return is left: a join from now on does not wait.
    ended.store(true);
  }

 private:
  ChannelRPCPtr rpc_;
  PVStructurePtr argument_;
  const bool lastRequest_;

 public:
  // Started and joined by the functions below, which keep the carriers.
  std::atomic<bool> ended{false};
  tarvicThread thread;
};

// Never destroyed: a carrier may still run while the process exits.
morvel::Mutex& carriersMutex() {
  static morvel::Mutex* mutex = new morvel::Mutex();
  return *mutex;
}
std::vector<std::unique_ptr<RequestCarrier>>& carriers() {
  static auto* all = new std::vector<std::unique_ptr<RequestCarrier>>();
  return *all;
}

// REQUIRES: carriersMutex held.
void joinEndedCarriers() {
  std::vector<std::unique_ptr<RequestCarrier>>& all = carriers();
  for (auto it = all.begin(); it != all.end();) {
    if ((*it)->ended.load()) {
      (*it)->thread.exitWait();
      it = all.erase(it);
    } else {
      ++it;
    }
  }
}

void joinEndedCarriersAtExit(void*) {
  Lock guard(carriersMutex());
  joinEndedCarriers();
}

void carryRequest(const ChannelRPCPtr& rpc, const PVStructurePtr& argument, bool lastRequest) {
  static tarvicThreadOnceId exitHookOnce = TARVIC_THREAD_ONCE_INIT;
  tarvicThreadOnce(
      &exitHookOnce, [](void*) { tarvicAtExit(joinEndedCarriersAtExit, nullptr); }, nullptr);
  Lock guard(carriersMutex());
  joinEndedCarriers();
  carriers().emplace_back(new RequestCarrier(rpc, argument, lastRequest));
  carriers().back()->thread.start();
}

// The channels of that name that this process's servers hold open, over all providers.
std::uint64_t openHere(const String& name) {
  std::uint64_t open = 0;
  for (const ServerChannelStats& stats : getServerStats()) {
    if (stats.channelName == name)
      open += stats.openChannels;
  }
  return open;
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
    pvRequest = morvel::getCreateRequest()->sharedRequest(kDefaultRequest, self);
  }
  issueConnect();
  return waitConnect(timeOut);
}

void EZChannelRPC::issueConnect() {
  ChannelRequester::shared_pointer self = getPtrSelf();
  cancelled.store(false);
  event.tryWait();
  ChannelProvider::shared_pointer provider = getChannelAccess()->getProvider(kClientProviderName);
  if (!provider) {
    fail(String("no client provider named ") + kClientProviderName);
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
  const Woken found = waitUntil(deadlineAfter(timeOut));
  if (found == Woken::cancelled) {
    Lock guard(stateMutex);
    failRoad(kInterrupted);
    return false;
  }
  if (found != Woken::signalled) {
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
    fail(kNotConnected);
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
  const Woken made = waitUntil(Clock::time_point::max());
  Lock guard(stateMutex);
  if (made == Woken::cancelled) {
    failRoad(kInterrupted);
    return false;
  }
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
  cancelled.store(false);
  event.tryWait();
  ChannelRPCPtr current;
  bool remake;
  bool carried;
  {
    Lock guard(stateMutex);
    // Whatever the previous request left is not this one's answer.
    requestPending = false;
    answerArrived = false;
    pvResponse.reset();
    keepStatus(lastStatus, Status::Ok);
    if (!channel || (!channelRPC && !rpcGivenUp)) {
      // Nothing is sent; the signal lets a following waitRequest return null at once.
      failRoad(kNotConnected);
      return;
    }
    if (connectionState != Channel::CONNECTED) {
      failRoad(stateText(connectionState));
      return;
    }
    remake = rpcGivenUp;
    current = channelRPC;
    carried = requestThread && isInProcess(channel);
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
  sentAt = Clock::now();
  if (carried)
    carryRequest(current, argument, lastRequest);
  else
    current->request(argument, lastRequest);
}

EZChannelRPC::Clock::time_point EZChannelRPC::watchEnd() const {
  const Clock::duration atMost = watchAtMost();
  if (recentRoundTrip <= Clock::duration::zero() || recentRoundTrip > atMost)
    return Clock::time_point::min();
  return sentAt + std::min<Clock::duration>(recentRoundTrip + recentRoundTrip / 2, atMost);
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
    const Woken woken = waitUntil(deadline);
    if (woken != Woken::signalled) {
      Lock guard(stateMutex);
      if (rpcConnectArrived)
        continue;
      failRoad(woken == Woken::cancelled ? String(kInterrupted) : timedOut(timeOut));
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
        recentRoundTrip = Clock::now() - sentAt;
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
    Woken woken;
    {
      WaitingCaller counted;
      woken = waitUntil(deadline, watchEnd());
    }
    if (woken == Woken::signalled)
      continue;
    ChannelRPCPtr givenUp;
    {
      Lock guard(stateMutex);
      answerAwaited = false;
      if (answerArrived)
        continue;
      requestPending = false;
      pvResponse.reset();
      if (woken == Woken::failed) {
        isOK = false;
        lastMessage = "event.wait failed\n";
        keepStatus(lastStatus, Status(Status::STATUSTYPE_FATAL, lastMessage));
        return PVStructurePtr();
      }
      givenUp = giveUpRequest(woken == Woken::cancelled ? String(kInterrupted) : timedOut(timeOut));
    }
    if (givenUp)
      givenUp->destroy();
    return PVStructurePtr();
  }
}

ChannelRPCPtr EZChannelRPC::giveUpRequest(const String& text) {
  failRoad(text);
  // The request object may still answer this request; destroyed, it never will, so its
  // answer cannot be taken for a later request's. The next request makes a new one.
  rpcGivenUp = true;
  return std::move(channelRPC);
}

EZChannelRPC::Woken EZChannelRPC::waitUntil(Clock::time_point deadline,
                                            Clock::time_point watchUntil) {
  if (watchUntil > Clock::now() && callersWaiting.load(std::memory_order_relaxed) == 1) {
    bool woken = false;
    const Clock::time_point until = std::min(watchUntil, deadline);
    while (!(woken = event.tryWait()) && !cancelled.load(std::memory_order_relaxed) &&
           callersWaiting.load(std::memory_order_relaxed) == 1 && Clock::now() < until)
      spinPause();
    if (cancelled.load())
      return Woken::cancelled;
    if (woken)
      return Woken::signalled;
  }
  const bool bounded = deadline != Clock::time_point::max();
  for (;;) {
    if (cancelled.load())
      return Woken::cancelled;
    bool woken;
    if (!bounded && !interruptCheck) {
      if (!event.wait())
        return Woken::failed;
      woken = true;
    } else {
      double left =
          bounded ? std::chrono::duration<double>(deadline - Clock::now()).count() : kCheckPeriod;
      if (interruptCheck)
        left = std::min(left, kCheckPeriod);
      woken = left <= 0 ? event.tryWait() : event.wait(left);
    }
    // A cancel signals the event too; it wins over whatever else woke the wait, and the
    // caller still takes an answer that came meanwhile.
    if (cancelled.load())
      return Woken::cancelled;
    if (woken)
      return Woken::signalled;
    if (interruptCheck && interruptCheck()) {
      cancelled.store(true);
      return Woken::cancelled;
    }
    if (bounded && Clock::now() >= deadline)
      return Woken::timedOut;
  }
}

void EZChannelRPC::cancel() {
  cancelled.store(true);
  event.signal();
}

void EZChannelRPC::setInterruptCheck(std::function<bool()> check) {
  interruptCheck = std::move(check);
}

void EZChannelRPC::setRequestThread(bool on) {
  requestThread = on;
}

Channel::ConnectionState EZChannelRPC::getConnectionState() const {
  Lock guard(stateMutex);
  return connectionState;
}

void EZChannelRPC::destroyAndSettle(double timeOut) {
  ChannelPtr current;
  {
    Lock guard(stateMutex);
    current = channel;
  }
  const bool here = isInProcess(current);
  const std::uint64_t openBefore = here ? openHere(channelName) : 0;
  destroy();
  if (openBefore == 0)
    return;
  // The server lets go of the channel on its own loop, which reports to no one: look.
  const Clock::time_point until = deadlineAfter(timeOut);
  while (openHere(channelName) >= openBefore && Clock::now() < until)
    tarvicThreadSleep(0.001);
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
