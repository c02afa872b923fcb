// Test doubles shared by the service tests: a requester that records every call-back it
// gets (which one, the status, whether its pointers were empty, the calling thread), and a
// request object that records its destroy calls in a shared log.
// Ownership: the recorders keep only weak references to what they are given, so that they
// make no cycle with the channels and request objects that hold them.
// Threads: every call-back may come from any thread; the records are guarded by a mutex.
#ifndef TESTS_SERVICE_RECORDING_H
#define TESTS_SERVICE_RECORDING_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lantra/channel.h"
#include "morvel/event.h"
#include "pv/channelBase.h"

namespace servicetest {

using tarvic::lantra::Channel;
using tarvic::lantra::ChannelArray;
using tarvic::lantra::ChannelFind;
using tarvic::lantra::ChannelGet;
using tarvic::lantra::ChannelProcess;
using tarvic::lantra::ChannelPut;
using tarvic::lantra::ChannelPutGet;
using tarvic::lantra::ChannelRPC;
using tarvic::morvel::BitSetPtr;
using tarvic::morvel::FieldConstPtr;
using tarvic::morvel::MessageType;
using tarvic::morvel::MonitorPtr;
using tarvic::morvel::PVArrayPtr;
using tarvic::morvel::PVStructurePtr;
using tarvic::morvel::Status;
using tarvic::morvel::StructureConstPtr;

// One call-back as the requester saw it.
struct Call {
  std::string callback;
  Status status;
  bool pointersEmpty;  // every pointer argument after the status was empty
  bool wasFound;       // channelFindResult only
  std::thread::id thread;
};

class RecordingRequester : public tarvic::lantra::ChannelRequester,
                           public tarvic::lantra::ChannelFindRequester,
                           public tarvic::lantra::ChannelProcessRequester,
                           public tarvic::lantra::ChannelGetRequester,
                           public tarvic::lantra::ChannelPutRequester,
                           public tarvic::lantra::ChannelPutGetRequester,
                           public tarvic::lantra::ChannelRPCRequester,
                           public tarvic::lantra::ChannelArrayRequester,
                           public tarvic::lantra::GetFieldRequester,
                           public tarvic::morvel::MonitorRequester {
 public:
  explicit RecordingRequester(std::string name = "recorder") : name(std::move(name)) {}

  std::string getRequesterName() override { return name; }
  void message(const std::string& text, MessageType type) override {
    std::lock_guard<std::mutex> guard(mutex);
    messages.emplace_back(text, type);
  }

  void channelCreated(const Status& status, const Channel::shared_pointer& ch) override {
    record("channelCreated", status, !ch);
    std::lock_guard<std::mutex> guard(mutex);
    channel = ch;
  }
  void channelStateChange(const Channel::shared_pointer&, Channel::ConnectionState) override {
    record("channelStateChange", Status::Ok, false);
  }
  void channelFindResult(const Status& status, const ChannelFind::shared_pointer& find,
                         bool wasFound) override {
    record("channelFindResult", status, !find, wasFound);
  }
  void channelProcessConnect(const Status& status,
                             const ChannelProcess::shared_pointer& p) override {
    record("channelProcessConnect", status, !p);
  }
  void processDone(const Status& status) override { record("processDone", status, true); }
  void channelGetConnect(const Status& status, const ChannelGet::shared_pointer& g,
                         const PVStructurePtr& s, const BitSetPtr& b) override {
    record("channelGetConnect", status, !g && !s && !b);
  }
  void getDone(const Status& status) override { record("getDone", status, true); }
  void channelPutConnect(const Status& status, const ChannelPut::shared_pointer& p,
                         const PVStructurePtr& s, const BitSetPtr& b) override {
    record("channelPutConnect", status, !p && !s && !b);
  }
  void putDone(const Status& status) override { record("putDone", status, true); }
  void channelPutGetConnect(const Status& status, const ChannelPutGet::shared_pointer& p,
                            const PVStructurePtr& s1, const PVStructurePtr& s2) override {
    record("channelPutGetConnect", status, !p && !s1 && !s2);
  }
  void putGetDone(const Status& status) override { record("putGetDone", status, true); }
  void getPutDone(const Status& status) override { record("getPutDone", status, true); }
  void getGetDone(const Status& status) override { record("getGetDone", status, true); }
  void channelRPCConnect(const Status& status, const ChannelRPC::shared_pointer& rpc) override {
    record("channelRPCConnect", status, !rpc);
    std::lock_guard<std::mutex> guard(mutex);
    channelRPC = rpc;
  }
  void requestDone(const Status& status, const PVStructurePtr& response) override {
    record("requestDone", status, !response);
    std::lock_guard<std::mutex> guard(mutex);
    responses.push_back(response);
  }
  void channelArrayConnect(const Status& status, const ChannelArray::shared_pointer& a,
                           const PVArrayPtr& arr) override {
    record("channelArrayConnect", status, !a && !arr);
  }
  void putArrayDone(const Status& status) override { record("putArrayDone", status, true); }
  void getArrayDone(const Status& status) override { record("getArrayDone", status, true); }
  void setLengthDone(const Status& status) override { record("setLengthDone", status, true); }
  void getDone(const Status& status, const FieldConstPtr& field) override {
    record("getFieldDone", status, !field);
  }
  void monitorConnect(const Status& status, const MonitorPtr& m,
                      const StructureConstPtr& s) override {
    record("monitorConnect", status, !s);
    std::lock_guard<std::mutex> guard(mutex);
    monitorWasEmpty = !m;
  }
  void monitorEvent(const MonitorPtr&) override { record("monitorEvent", Status::Ok, false); }
  void unlisten(const MonitorPtr&) override { record("unlisten", Status::Ok, false); }

  std::vector<Call> getCalls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  Call lastCall() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls.empty() ? Call{} : calls.back();
  }
  std::size_t callCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls.size();
  }

  const std::string name;
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<std::pair<std::string, MessageType>> messages;
  std::weak_ptr<Channel> channel;
  std::weak_ptr<ChannelRPC> channelRPC;
  std::vector<PVStructurePtr> responses;
  bool monitorWasEmpty = false;
  // Signalled after every call-back.
  tarvic::morvel::Event called;

 private:
  void record(const char* callback, const Status& status, bool pointersEmpty,
              bool wasFound = false) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      calls.push_back(Call{callback, status, pointersEmpty, wasFound, std::this_thread::get_id()});
    }
    called.signal();
  }
};

// A request object of every kind at once, so that one class can stand in each of the
// channel's seven sets. destroy() appends its label to a shared log and runs an optional
// hook (for example a remove call back into the channel).
class FakeRequest : public ChannelProcess,
                    public ChannelGet,
                    public ChannelPut,
                    public ChannelPutGet,
                    public ChannelRPC,
                    public ChannelArray,
                    public tarvic::morvel::Monitor {
 public:
  FakeRequest(std::string label, std::shared_ptr<std::vector<std::string>> log)
      : label(std::move(label)), log(std::move(log)) {}

  void destroy() override {
    log->push_back(label);
    if (onDestroy)
      onDestroy();
  }
  void lock() override {}
  void unlock() override {}
  void process(bool) override {}
  void get(bool) override {}
  void put(bool) override {}
  void get() override {}
  void putGet(bool) override {}
  void getPut() override {}
  void getGet() override {}
  void request(const PVStructurePtr&, bool) override {}
  std::string getRequesterName() override { return label; }
  void message(const std::string&, MessageType) override {}
  void putArray(bool, int, int) override {}
  void getArray(bool, int, int) override {}
  void setLength(bool, int, int) override {}
  Status start() override { return Status::Ok; }
  Status stop() override { return Status::Ok; }
  tarvic::morvel::MonitorElementPtr poll() override { return nullptr; }
  void release(const tarvic::morvel::MonitorElementPtr&) override {}

  const std::string label;
  std::shared_ptr<std::vector<std::string>> log;
  std::function<void()> onDestroy;
};

// A channel that counts its destroy calls before doing what ChannelBase does.
class CountingChannel : public tarvic::lantra::ChannelBase {
 public:
  CountingChannel(const tarvic::lantra::ChannelProvider::shared_pointer& provider,
                  const tarvic::lantra::ChannelRequester::shared_pointer& requester,
                  const std::string& name)
      : ChannelBase(provider, requester, name) {}
  void destroy() override {
    ++destroyCount;
    if (log)
      log->push_back(this);
    ChannelBase::destroy();
  }
  int destroyCount = 0;
  // When set, every destroy call appends this channel.
  std::shared_ptr<std::vector<const CountingChannel*>> log;
};

// A provider on the provider base that serves every name except "missing" with a
// CountingChannel, and records what createChannel was given.
class TestProvider : public tarvic::lantra::ChannelBaseProvider {
 public:
  explicit TestProvider(const std::string& name = "test") : ChannelBaseProvider(name) {}

  ChannelFind::shared_pointer channelFind(
      const std::string& channelName,
      const tarvic::lantra::ChannelFindRequester::shared_pointer& requester) override {
    channelFound(channelName != "missing", requester);
    return ChannelFind::shared_pointer();
  }
  using ChannelBaseProvider::createChannel;
  Channel::shared_pointer createChannel(
      const std::string& channelName,
      const tarvic::lantra::ChannelRequester::shared_pointer& requester, short priority,
      const std::string& address) override {
    lastPriority = priority;
    lastAddress = address;
    ++createCount;
    if (channelName == "missing") {
      channelNotCreated(requester);
      return Channel::shared_pointer();
    }
    std::shared_ptr<CountingChannel> channel =
        std::make_shared<CountingChannel>(getPtrSelf(), requester, channelName);
    channelCreated(channel);
    return channel;
  }

  int createCount = 0;
  short lastPriority = -1;
  std::string lastAddress = "unset";
};

}  // namespace servicetest

#endif  // TESTS_SERVICE_RECORDING_H
