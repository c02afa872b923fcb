// Test doubles for the channel-protocol library: a small echo provider built on the channel
// interfaces alone (its RPC channels answer each request with the argument itself), a
// server-context runner on its own thread, and requesters that record every call-back with
// its calling thread and signal an Event for each kind.
// Ownership: everything by shared pointer, as the library expects.
// Threads: recorders are written by library threads and read by the test after an Event wait.
#ifndef LANTRA_TESTS_CHANNELTESTSUPPORT_H
#define LANTRA_TESTS_CHANNELTESTSUPPORT_H

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lantra/channel.h"
#include "lantra/channelAccess.h"
#include "lantra/serverContext.h"
#include "morvel/event.h"
#include "morvel/pvData.h"

namespace tarvic {
namespace lantra {
namespace test {

using morvel::Event;

// Generous: call-backs cross two threads and a loaded machine.
const double kWait = 10.0;
// How long a test waits for something that must not happen.
const double kQuiet = 0.3;

// Declared ahead because EchoRPC and EchoChannel hold weak pointers to it. Their members that
// reach into the provider are defined below its class, where its fields are known.
class EchoProvider;

// Holds its requester strongly. A RecordingRPCRequester handed straight to it keeps the RPC object
// in turn, so the two keep each other alive until the requester's forgetRPC() is called.
class EchoRPC : public ChannelRPC, public std::enable_shared_from_this<EchoRPC> {
 public:
  EchoRPC(const std::shared_ptr<EchoProvider>& provider,
          const ChannelRPCRequester::shared_pointer& requester)
      : provider_(provider), requester_(requester) {}

  void request(const PVStructurePtr& pvArgument, bool lastRequest) override;
  void destroy() override;
  void lock() override {}
  void unlock() override {}
  String getRequesterName() override { return "echoRPC"; }
  void message(const String&, MessageType) override {}

 private:
  // Weak, so that an RPC object which outlives the test's provider does not keep it alive. Each
  // use locks the pointer and copes with null.
  std::weak_ptr<EchoProvider> provider_;
  ChannelRPCRequester::shared_pointer requester_;
};

// Only RPC does any work here. The other create methods return null without calling their
// requester, and getField never calls back, so a test waiting for one of those call-backs would
// run into its timeout. The state stays CONNECTED even after destroy().
class EchoChannel : public Channel {
 public:
  EchoChannel(const std::shared_ptr<EchoProvider>& provider, const String& name,
              const ChannelRequester::shared_pointer& requester)
      : provider_(provider), name_(name), requester_(requester) {}

  String getRequesterName() override { return "echoChannel"; }
  void message(const String&, MessageType) override {}
  void destroy() override;
  std::shared_ptr<ChannelProvider> getProvider() override;
  String getRemoteAddress() override { return ""; }
  ConnectionState getConnectionState() override { return CONNECTED; }
  String getChannelName() override { return name_; }
  std::shared_ptr<ChannelRequester> getChannelRequester() override { return requester_; }
  bool isConnected() override { return true; }
  void getField(const GetFieldRequester::shared_pointer&, const String&) override {}
  AccessRights getAccessRights(const PVFieldPtr&) override { return none; }
  ChannelProcess::shared_pointer createChannelProcess(
      const ChannelProcessRequester::shared_pointer&, const PVStructurePtr&) override {
    return nullptr;
  }
  ChannelGet::shared_pointer createChannelGet(const ChannelGetRequester::shared_pointer&,
                                              const PVStructurePtr&) override {
    return nullptr;
  }
  ChannelPut::shared_pointer createChannelPut(const ChannelPutRequester::shared_pointer&,
                                              const PVStructurePtr&) override {
    return nullptr;
  }
  ChannelPutGet::shared_pointer createChannelPutGet(const ChannelPutGetRequester::shared_pointer&,
                                                    const PVStructurePtr&) override {
    return nullptr;
  }
  ChannelRPC::shared_pointer createChannelRPC(const ChannelRPCRequester::shared_pointer& requester,
                                              const PVStructurePtr& pvRequest) override;
  MonitorPtr createMonitor(const std::shared_ptr<MonitorRequester>&,
                           const PVStructurePtr&) override {
    return nullptr;
  }
  ChannelArray::shared_pointer createChannelArray(const ChannelArrayRequester::shared_pointer&,
                                                  const PVStructurePtr&) override {
    return nullptr;
  }
  void printInfo() override {}
  void printInfo(StringBuilder) override {}

 private:
  std::weak_ptr<EchoProvider> provider_;
  String name_;
  // Dropped by destroy(), after which getChannelRequester() returns null.
  ChannelRequester::shared_pointer requester_;
};

// Serves the names it was given; an unknown name gets no answer at all, neither from
// channelFind nor from createChannel. With holdRequests set, requests are kept unanswered.
class EchoProvider : public ChannelProvider, public std::enable_shared_from_this<EchoProvider> {
 public:
  EchoProvider(const String& providerName, const std::set<String>& names)
      : providerName_(providerName), names_(names) {}

  void destroy() override {}
  String getProviderName() override { return providerName_; }
  ChannelFind::shared_pointer channelFind(
      const String& channelName, const ChannelFindRequester::shared_pointer& requester) override {
    // A known name is answered inside the call, before channelFind returns. The requester gets a
    // null ChannelFind and so does the caller, so neither may use it.
    if (names_.count(channelName))
      requester->channelFindResult(Status::Ok, nullptr, true);
    return nullptr;
  }
  Channel::shared_pointer createChannel(const String& channelName,
                                        const ChannelRequester::shared_pointer& requester,
                                        short /*priority*/) override {
    if (!names_.count(channelName))
      return nullptr;
    // shared_from_this() requires that the provider is already owned by a shared_ptr, so tests
    // must create it with make_shared.
    auto channel = std::make_shared<EchoChannel>(shared_from_this(), channelName, requester);
    // Counted before the call-back, so that a test woken by channelCreated already sees this
    // channel in the number.
    ++channelsCreated;
    requester->channelCreated(Status::Ok, channel);
    return channel;
  }
  Channel::shared_pointer createChannel(const String& channelName,
                                        const ChannelRequester::shared_pointer& requester,
                                        short priority, const String&) override {
    // The unnamed last argument is dropped. The inner call is virtual, so a derived provider that
    // overrides only the three-argument form serves both.
    return createChannel(channelName, requester, priority);
  }

  // Recorded by the echo objects (on the server's thread).
  std::atomic<int> channelsCreated{0};
  std::atomic<int> channelsDestroyed{0};
  // Counts calls of destroy(), not objects: an RPC object that destroyed itself after lastRequest
  // and is then destroyed by its holder adds two.
  std::atomic<int> rpcsDestroyed{0};
  Event channelDestroyedEvent;
  // Signalled for held requests as well as answered ones, once lastArgument is in place.
  Event requestArrived;
  // Atomic because the test sets it on its own thread while the server's thread reads it.
  std::atomic<bool> holdRequests{false};

  std::mutex mutex;
  // Guarded by mutex.
  PVStructurePtr lastArgument;  // the structure the server side was handed
  // Strong references, so a held requester stays usable until the test calls requestDone on it.
  // Nothing here removes entries; the test clears them itself if it needs to.
  std::vector<ChannelRPCRequester::shared_pointer> heldRequesters;

 private:
  String providerName_;
  std::set<String> names_;
};

// The argument is recorded and sent back by pointer, so lastArgument and the response are the same
// structure. With the provider gone nothing is recorded, but the request is still answered.
inline void EchoRPC::request(const PVStructurePtr& pvArgument, bool lastRequest) {
  std::shared_ptr<EchoProvider> provider = provider_.lock();
  ChannelRPCRequester::shared_pointer requester = requester_;
  if (provider) {
    // The guard ends with this block, before the signal and the answer. A test woken by
    // requestArrived can take the mutex at once, and a call-back that locks it does not deadlock.
    std::lock_guard<std::mutex> guard(provider->mutex);
    provider->lastArgument = pvArgument;
    if (provider->holdRequests)
      provider->heldRequesters.push_back(requester);
  }
  // Comes before the answer, so a test woken by this event must still wait for the requester's own
  // event before it looks at the response.
  if (provider)
    provider->requestArrived.signal();
  if (!provider || !provider->holdRequests)
    requester->requestDone(Status::Ok, pvArgument);
  // Runs after requestDone has returned, so a test woken by the answer may briefly see
  // rpcsDestroyed without this call. A held last request is counted here too, though it is still
  // unanswered.
  if (lastRequest)
    destroy();
}

inline void EchoRPC::destroy() {
  std::shared_ptr<EchoProvider> provider = provider_.lock();
  if (provider)
    ++provider->rpcsDestroyed;
}

inline void EchoChannel::destroy() {
  std::shared_ptr<EchoProvider> provider = provider_.lock();
  // Done even when the provider is gone: a requester that keeps its channel would otherwise form a
  // cycle with it.
  requester_.reset();
  if (provider) {
    // Raised before the signal, so that whoever waits for channelDestroyedEvent reads the new
    // count.
    ++provider->channelsDestroyed;
    provider->channelDestroyedEvent.signal();
  }
}

inline std::shared_ptr<ChannelProvider> EchoChannel::getProvider() {
  return provider_.lock();
}

inline ChannelRPC::shared_pointer EchoChannel::createChannelRPC(
    const ChannelRPCRequester::shared_pointer& requester, const PVStructurePtr&) {
  // A null provider is accepted here; the RPC object then answers without recording.
  auto rpc = std::make_shared<EchoRPC>(provider_.lock(), requester);
  // The requester is told of the RPC object before this method returns, so its call-back cannot
  // rely on the caller having stored the returned pointer.
  requester->channelRPCConnect(Status::Ok, rpc);
  return rpc;
}

// sharedInstance and newInstance both hand out the provider given, so the counters and events a
// test looks at belong to the very object the server uses. The provider must not be null, since
// getFactoryName reads its name.
class EchoFactory : public ChannelProviderFactory {
 public:
  explicit EchoFactory(const ChannelProvider::shared_pointer& provider) : provider_(provider) {}
  String getFactoryName() override { return provider_->getProviderName(); }
  ChannelProvider::shared_pointer sharedInstance() override { return provider_; }
  ChannelProvider::shared_pointer newInstance() override { return provider_; }

 private:
  ChannelProvider::shared_pointer provider_;
};

// A server context serving one provider name on a thread of its own, in the owner's order:
// name, registry, beforeServe, serve(0), release. stop() shuts it down and joins.
class ServerRunner {
 public:
  explicit ServerRunner(const String& providerName) : context_(ServerContextImpl::create()) {
    context_->setChannelProviderName(providerName);
    context_->attachChannelAccess(getChannelAccess());
    // Runs on the constructing thread, unlike serve and release. If it throws, the exception
    // leaves the constructor before any thread has been started.
    context_->beforeServe();
    thread_ = std::thread([this] {
      // Written before the signal that the constructor waits for, so threadId() can be read
      // without a lock.
      threadId_ = std::this_thread::get_id();
      started_.signal();
      context_->serve(0);
      context_->release();
    });
    // Shows only that the thread runs; serve(0) may not have been entered yet when the constructor
    // returns.
    started_.wait();
  }
  ~ServerRunner() { stop(); }
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  // After the first join the thread is no longer joinable, so an explicit stop() followed by the
  // destructor shuts the context down once.
  void stop() {
    if (!thread_.joinable())
      return;
    // Has to precede the join, because the thread cannot end before serve(0) returns.
    context_->shutdown();
    thread_.join();
  }
  ServerContextImpl& context() { return *context_; }
  std::thread::id threadId() const { return threadId_; }

 private:
  ServerContextImpl::shared_pointer context_;
  std::thread thread_;
  std::thread::id threadId_;
  Event started_;
};

// One entry per call-back, in arrival order, shared by the requesters of a test.
struct CallLog {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex);
    entries.push_back(entry);
  }
  // Returns a copy, so the test can walk through it while library threads go on adding.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return entries;
  }
};

// Each recorded call-back fills the fields under the mutex, releases it, adds to the log and
// signals last. A test woken by an event therefore finds both the fields and the log entry, and
// the log's mutex is not taken while this one is held.
class RecordingChannelRequester : public ChannelRequester {
 public:
  // Without a log it writes to a private one that nobody else can read. Give several requesters
  // the same log to check the order between them.
  explicit RecordingChannelRequester(const std::shared_ptr<CallLog>& log = nullptr)
      : log_(log ? log : std::make_shared<CallLog>()) {}

  String getRequesterName() override { return "recordingChannelRequester"; }
  void message(const String& text, MessageType) override { log_->add("message " + text); }
  void channelCreated(const Status& status, const Channel::shared_pointer& channel) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      createdStatus = status;
      createdChannel = channel;
      createdThread = std::this_thread::get_id();
      ++calls;
    }
    log_->add("channelCreated " + status.toString());
    created.signal();
  }
  void channelStateChange(const Channel::shared_pointer&, Channel::ConnectionState state) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      states.push_back(state);
      stateThreads.insert(std::this_thread::get_id());
      ++calls;
    }
    log_->add(std::string("state ") + Channel::ConnectionStateNames[state]);
    // States other than these two are recorded but signal nothing, so a test has to look for them
    // in states or the log.
    if (state == Channel::CONNECTED)
      connected.signal();
    if (state == Channel::DISCONNECTED)
      disconnected.signal();
  }
  // Counts channelCreated and state changes together but not messages: one creation and one
  // CONNECTED give 2.
  int callCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  // Lets go of the channel kept from channelCreated, so that the test leaves no cycle.
  void forgetChannel() {
    std::lock_guard<std::mutex> guard(mutex);
    createdChannel.reset();
  }

  Event created;
  Event connected;
  Event disconnected;
  std::mutex mutex;
  // Guarded by mutex.
  Status createdStatus;
  Channel::shared_pointer createdChannel;
  std::thread::id createdThread;
  std::vector<Channel::ConnectionState> states;
  // A set, so a size of 1 shows that all state changes came on one thread.
  std::set<std::thread::id> stateThreads;
  int calls = 0;

 private:
  std::shared_ptr<CallLog> log_;
};

// Keeps the same order as RecordingChannelRequester: fields, log, then event. Connecting and
// answering have separate events, counters and thread sets, so that they can be checked apart.
class RecordingRPCRequester : public ChannelRPCRequester {
 public:
  explicit RecordingRPCRequester(const std::shared_ptr<CallLog>& log = nullptr)
      : log_(log ? log : std::make_shared<CallLog>()) {}

  String getRequesterName() override { return "recordingRPCRequester"; }
  void message(const String& text, MessageType) override { log_->add("message " + text); }
  void channelRPCConnect(const Status& status, const ChannelRPC::shared_pointer& rpc) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      connectStatus = status;
      connectRPC = rpc;
      threads.insert(std::this_thread::get_id());
      ++connects;
    }
    log_->add("channelRPCConnect " + status.toString());
    connected.signal();
  }
  void requestDone(const Status& status, const PVStructurePtr& response) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      doneStatus = status;
      doneResponse = response;
      doneThreads.insert(std::this_thread::get_id());
      ++dones;
    }
    log_->add("requestDone " + status.toString());
    done.signal();
  }
  int callCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return connects + dones;
  }
  // Needed to end the cycle with an EchoRPC, whose destroy() keeps its requester.
  void forgetRPC() {
    std::lock_guard<std::mutex> guard(mutex);
    connectRPC.reset();
  }

  Event connected;
  Event done;
  std::mutex mutex;
  // Guarded by mutex.
  Status connectStatus;
  ChannelRPC::shared_pointer connectRPC;
  Status doneStatus;
  // Holds the latest answer only, as does doneStatus; a second answer overwrites the first and
  // shows up as dones being 2.
  PVStructurePtr doneResponse;
  std::set<std::thread::id> threads;      // of channelRPCConnect
  std::set<std::thread::id> doneThreads;  // of requestDone
  int connects = 0;
  int dones = 0;

 private:
  std::shared_ptr<CallLog> log_;
};

// A small argument structure with one string field.
inline PVStructurePtr makeArgument(const std::string& value) {
  PVStructurePtr argument = morvel::StructureBuilder().add("value", morvel::pvString).create();
  argument->getSubField<morvel::PVString>("value")->put(value);
  return argument;
}

// The string of such a structure; empty for null or another structure.
inline std::string argumentValue(const PVStructurePtr& data) {
  auto value = data ? data->getSubField<morvel::PVString>("value") : nullptr;
  return value ? value->get() : std::string();
}

// The name of the calling thread.
inline std::string threadName() {
  // Zero-filled, so the result is an empty string if the call fails without writing a name.
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace test
}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_TESTS_CHANNELTESTSUPPORT_H
