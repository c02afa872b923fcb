#include "cliCall.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lantra/channel.h"
#include "lantra/channelAccess.h"
#include "lantra/clientFactory.h"
#include "lantra/network.h"
#include "lantra/serverStats.h"
#include "morvel/createRequest.h"

namespace vendral {
namespace cli {

namespace {

using namespace tarvic;
using lantra::Channel;
using lantra::ChannelRPC;
using morvel::PVStructurePtr;
using morvel::Status;

// Both requesters of the call; every call-back only records and wakes the caller.
class Call : public lantra::ChannelRequester, public lantra::ChannelRPCRequester {
 public:
  std::string getRequesterName() override { return "vendral call"; }
  // A host's refusal ends the call at once: searching on would only time out.
  void message(const std::string& text, morvel::MessageType) override {
    if (!isRefusal(text))
      return;
    std::lock_guard<std::mutex> guard(mutex);
    if (!failed) {
      failed = true;
      failure = text;
    }
    changed.notify_all();
  }

  void channelCreated(const Status& status, const Channel::shared_pointer&) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (!status.isOK()) {
      failed = true;
      failure = status.getMessage();
      changed.notify_all();
    }
  }
  void channelStateChange(const Channel::shared_pointer&, Channel::ConnectionState state) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (state == Channel::CONNECTED)
      connected = true;
    else if (connected && state == Channel::DISCONNECTED)
      lost = true;
    changed.notify_all();
  }
  void channelRPCConnect(const Status& status, const ChannelRPC::shared_pointer& rpc) override {
    std::lock_guard<std::mutex> guard(mutex);
    rpcAnswered = true;
    rpcStatus = status;
    this->rpc = rpc;
    changed.notify_all();
  }
  void requestDone(const Status& status, const PVStructurePtr& response) override {
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    doneStatus = status;
    this->response = response;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  bool failed = false;
  std::string failure;
  bool connected = false;
  bool lost = false;
  bool rpcAnswered = false;
  Status rpcStatus;
  ChannelRPC::shared_pointer rpc;
  bool done = false;
  Status doneStatus;
  PVStructurePtr response;
};

// The channels of that name that this process's servers hold open, over all providers.
std::uint64_t openHere(const std::string& name) {
  std::uint64_t open = 0;
  for (const lantra::ServerChannelStats& stats : lantra::getServerStats()) {
    if (stats.channelName == name)
      open += stats.openChannels;
  }
  return open;
}

// Destroys the call's channel. A channel to a server of this process is closed there by a
// message to that server's loop: the call waits (bounded) until the server has let go of it,
// so that whoever lists the open channels next does not count it.
void closeChannel(const Channel::shared_pointer& channel, const std::string& name) {
  const bool here = channel->getRemoteAddress().compare(0, 7, "inproc:") == 0;
  const std::uint64_t openBefore = here ? openHere(name) : 0;
  channel->destroy();
  if (!here || openBefore == 0)
    return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (openHere(name) >= openBefore && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// How the network road ends a request it would not send.
const std::string kNotSent = "request not sent: ";

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

bool isRefusal(const std::string& message) {
  return message.find("access denied") != std::string::npos || message.compare(0, 3, "TLS") == 0;
}

CallResult callService(const std::string& name, const PVStructurePtr& argument, double timeOut,
                       const std::function<bool()>& interrupted) {
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeOut > 0 ? timeOut : 0));
  CallResult result;
  // A host refusing this process's TLS (or its lack of it) ends the call at once, with why.
  const std::uint64_t failuresBefore = lantra::lastConnectFailure().count;
  std::string refusal;
  auto refused = [&] {
    lantra::ConnectFailure failure = lantra::lastConnectFailure();
    if (failure.count > failuresBefore)
      refusal = failure.message;
    return !refusal.empty();
  };
  lantra::ClientFactory::start();
  lantra::ChannelProvider::shared_pointer provider =
      lantra::getChannelAccess()->getProvider("lantra");
  if (!provider) {
    result.outcome = CallResult::notFound;
    result.message = "no client provider lantra";
    return result;
  }
  auto call = std::make_shared<Call>();
  Channel::shared_pointer channel;
  try {
    channel = provider->createChannel(name, call, lantra::ChannelProvider::PRIORITY_DEFAULT);
  } catch (const std::exception& e) {
    result.message = e.what();
    return result;
  }
  // Waits until ready() or the deadline; false on time-out or interruption.
  bool wasInterrupted = false;
  auto waitFor = [&](std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    while (!ready()) {
      if (interrupted && interrupted()) {
        wasInterrupted = true;
        return false;
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline)
        return false;
      Clock::time_point until = now + std::chrono::milliseconds(50);
      call->changed.wait_until(lock, until < deadline ? until : deadline);
    }
    return true;
  };
  std::unique_lock<std::mutex> lock(call->mutex);
  const bool connected =
      waitFor(lock, [&] { return call->connected || call->failed || refused(); });
  if (!connected || call->failed || !call->connected) {
    result.outcome = wasInterrupted ? CallResult::interrupted : CallResult::notFound;
    result.message = wasInterrupted ? "interrupted"
                     : call->failed ? call->failure
                     : refused()    ? refusal
                                    : "not found within " + seconds(timeOut) + " s";
    lock.unlock();
    if (channel)
      channel->destroy();
    return result;
  }
  lock.unlock();
  PVStructurePtr pvRequest =
      morvel::getCreateRequest()->createRequest("record[process=true]field()", nullptr);
  ChannelRPC::shared_pointer created = channel->createChannelRPC(call, pvRequest);
  lock.lock();
  bool ended = waitFor(lock, [&] { return call->rpcAnswered || call->lost; });
  ChannelRPC::shared_pointer rpc = call->rpc;
  if (ended && call->rpcAnswered && call->rpcStatus.isOK() && rpc) {
    lock.unlock();
    // In-process requests run the service on the requesting thread: a thread of its own,
    // left to finish, keeps a service that blocks from holding up the time-out.
    std::thread([rpc, argument] { rpc->request(argument, false); }).detach();
    lock.lock();
    ended = waitFor(lock, [&] { return call->done || call->lost; });
  }
  if (!ended) {
    result.outcome = wasInterrupted ? CallResult::interrupted : CallResult::timedOut;
    result.message = wasInterrupted
                         ? "interrupted"
                         : "no answer from " + name + " within " + seconds(timeOut) + " s";
  } else if (call->rpcAnswered && !call->rpcStatus.isOK()) {
    result.outcome = CallResult::errorStatus;
    result.message = call->rpcStatus.getMessage();
  } else if (call->done && call->doneStatus.getType() == Status::STATUSTYPE_FATAL &&
             call->doneStatus.getMessage().compare(0, kNotSent.size(), kNotSent) == 0) {
    result.outcome = CallResult::notSent;
    result.message = name + ": request not sent, refused by this process: " +
                     call->doneStatus.getMessage().substr(kNotSent.size());
  } else if (call->done && call->doneStatus.getType() == Status::STATUSTYPE_FATAL &&
             call->doneStatus.getMessage().compare(0, 5, "host ") == 0) {
    // The host said why it closed the connection: that is the whole story.
    result.outcome = CallResult::connectionLost;
    result.message = name + ": " + call->doneStatus.getMessage();
  } else if (call->done && call->doneStatus.isOK()) {
    result.outcome = CallResult::answered;
    result.response = call->response;
    result.message = call->doneStatus.getMessage();
  } else if (call->lost || call->doneStatus.getMessage() == "channel disconnected") {
    result.outcome = CallResult::connectionLost;
    result.message = "connection to " + name + " lost" +
                     (call->done ? ": " + call->doneStatus.getMessage() : std::string());
  } else {
    result.outcome = CallResult::errorStatus;
    result.message = call->doneStatus.getMessage();
  }
  lock.unlock();
  (void)created;
  closeChannel(channel, name);
  return result;
}

}  // namespace cli
}  // namespace vendral
