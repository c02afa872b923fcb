// A small RPC provider for tests, built on the channel framework, and a server context that
// serves one provider by name on a thread of its own. Each channel name of the provider
// has a handler that turns an argument into a status and a response; the provider records
// every request structure that reaches createChannelRPC, and how many channels and request
// objects it made and destroyed.
// Threads: handlers run on the server context's threads; the records take their own lock.
#ifndef TESTS_RPCTESTSERVER_H
#define TESTS_RPCTESTSERVER_H

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lantra/channelAccess.h"
#include "lantra/serverContext.h"
#include "morvel/pvData.h"
#include "pv/channelBase.h"

namespace rpctest {

using tarvic::lantra::ChannelBase;
using tarvic::lantra::ChannelBaseProvider;
using tarvic::lantra::ChannelFind;
using tarvic::lantra::ChannelFindRequester;
using tarvic::lantra::ChannelRequester;
using tarvic::lantra::ChannelRPC;
using tarvic::lantra::ChannelRPCRequester;
using tarvic::lantra::ServerContextImpl;
using tarvic::morvel::MessageType;
using tarvic::morvel::PVStructurePtr;
using tarvic::morvel::Status;

// Answers one request: returns the status and sets *response.
typedef std::function<Status(const PVStructurePtr& argument, PVStructurePtr* response)> Handler;

struct Service {
  Handler handler;
  // When set, createChannelRPC refuses with this status.
  bool refuseRPC = false;
  Status refusal;
  // When false, requests are taken but never answered.
  bool answers = true;
  // When set, each request is answered a second time, with this response, after the first.
  PVStructurePtr secondAnswer;
  // Above 0: the answer comes this many seconds later from a thread of the service's own.
  double answerAfter = 0;
};

// Threads that answer later; joined by joinAll (and by the destructor).
class LaterAnswers {
 public:
  ~LaterAnswers() { joinAll(); }
  void add(std::function<void()> work) {
    std::lock_guard<std::mutex> guard(mutex);
    threads.emplace_back(std::move(work));
  }
  void joinAll() {
    std::vector<std::thread> taken;
    {
      std::lock_guard<std::mutex> guard(mutex);
      taken.swap(threads);
    }
    for (std::thread& thread : taken)
      thread.join();
  }

 private:
  std::mutex mutex;
  std::vector<std::thread> threads;
};

inline LaterAnswers& laterAnswers() {
  static LaterAnswers later;
  return later;
}

struct Record {
  std::mutex mutex;
  std::vector<PVStructurePtr> pvRequests;
  int channelsCreated = 0;
  int rpcCreated = 0;
  int rpcDestroyed = 0;

  std::vector<PVStructurePtr> requests() {
    std::lock_guard<std::mutex> guard(mutex);
    return pvRequests;
  }
  int destroyedRPCs() {
    std::lock_guard<std::mutex> guard(mutex);
    return rpcDestroyed;
  }
  int createdChannels() {
    std::lock_guard<std::mutex> guard(mutex);
    return channelsCreated;
  }
};

class TestChannel;

// Hands each request to the handler under its own lock and answers at once (unless the
// service never answers); with
// lastRequest it destroys itself just before answering, so that a client that has its
// answer can count on the destruction.
class TestChannelRPC : public ChannelRPC, public std::enable_shared_from_this<TestChannelRPC> {
 public:
  TestChannelRPC(const std::shared_ptr<TestChannel>& channel,
                 const ChannelRPCRequester::shared_pointer& requester, const Service& service,
                 std::shared_ptr<Record> record)
      : channel(channel), requester(requester), service(service), record(record) {}

  void request(const PVStructurePtr& argument, bool lastRequest) override {
    PVStructurePtr response;
    Status status;
    {
      std::lock_guard<std::recursive_mutex> guard(mutex);
      if (!service.answers)
        return;
      status = service.handler(argument, &response);
    }
    if (lastRequest)
      destroy();
    if (service.answerAfter > 0) {
      ChannelRPCRequester::shared_pointer to = requester;
      const double pause = service.answerAfter;
      const PVStructurePtr second = service.secondAnswer;
      laterAnswers().add([to, pause, status, response, second] {
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        to->requestDone(status, response);
        if (second)
          to->requestDone(Status::Ok, second);
      });
      return;
    }
    requester->requestDone(status, response);
    if (service.secondAnswer)
      requester->requestDone(Status::Ok, service.secondAnswer);
  }
  void destroy() override;
  std::string getRequesterName() override { return requester->getRequesterName(); }
  void message(const std::string& text, MessageType type) override {
    requester->message(text, type);
  }
  void lock() override { mutex.lock(); }
  void unlock() override { mutex.unlock(); }

 private:
  std::weak_ptr<TestChannel> channel;
  const ChannelRPCRequester::shared_pointer requester;
  const Service service;
  const std::shared_ptr<Record> record;
  std::recursive_mutex mutex;
  bool destroyed = false;
};

class TestChannel : public ChannelBase {
 public:
  TestChannel(const std::shared_ptr<ChannelBaseProvider>& provider,
              const ChannelRequester::shared_pointer& requester, const std::string& name,
              const Service& service, std::shared_ptr<Record> record)
      : ChannelBase(provider, requester, name), service(service), record(record) {}

  ChannelRPC::shared_pointer createChannelRPC(const ChannelRPCRequester::shared_pointer& requester,
                                              const PVStructurePtr& pvRequest) override {
    {
      std::lock_guard<std::mutex> guard(record->mutex);
      record->pvRequests.push_back(pvRequest);
    }
    if (service.refuseRPC) {
      requester->channelRPCConnect(service.refusal, ChannelRPC::shared_pointer());
      return ChannelRPC::shared_pointer();
    }
    auto self = std::static_pointer_cast<TestChannel>(getPtrSelf());
    auto rpc = std::make_shared<TestChannelRPC>(self, requester, service, record);
    {
      std::lock_guard<std::mutex> guard(record->mutex);
      ++record->rpcCreated;
    }
    addChannelRPC(rpc);
    requester->channelRPCConnect(Status::Ok, rpc);
    return rpc;
  }

 private:
  const Service service;
  const std::shared_ptr<Record> record;
};

inline void TestChannelRPC::destroy() {
  std::shared_ptr<TestChannel> owner;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (destroyed)
      return;
    destroyed = true;
    owner = channel.lock();
  }
  {
    std::lock_guard<std::mutex> guard(record->mutex);
    ++record->rpcDestroyed;
  }
  if (owner)
    owner->removeChannelRPC(shared_from_this());
}

// Serves the channels named by addService; reports every other name as not found.
class TestRpcProvider : public ChannelBaseProvider {
 public:
  explicit TestRpcProvider(const std::string& name)
      : ChannelBaseProvider(name), record(std::make_shared<Record>()) {}

  void addService(const std::string& channelName, const Service& service) {
    std::lock_guard<std::mutex> guard(servicesMutex);
    services[channelName] = service;
  }

  std::shared_ptr<ChannelFind> channelFind(
      const std::string& channelName,
      const ChannelFindRequester::shared_pointer& requester) override {
    Service service;
    channelFound(lookup(channelName, &service), requester);
    return std::shared_ptr<ChannelFind>();
  }

  tarvic::lantra::ChannelPtr createChannel(const std::string& channelName,
                                           const ChannelRequester::shared_pointer& requester,
                                           short /*priority*/,
                                           const std::string& /*address*/) override {
    Service service;
    if (!lookup(channelName, &service)) {
      channelNotCreated(requester);
      return tarvic::lantra::ChannelPtr();
    }
    auto channel =
        std::make_shared<TestChannel>(getPtrSelf(), requester, channelName, service, record);
    {
      std::lock_guard<std::mutex> guard(record->mutex);
      ++record->channelsCreated;
    }
    channelCreated(channel);
    return channel;
  }

  const std::shared_ptr<Record> record;

 private:
  bool lookup(const std::string& channelName, Service* service) {
    std::lock_guard<std::mutex> guard(servicesMutex);
    auto it = services.find(channelName);
    if (it == services.end())
      return false;
    *service = it->second;
    return true;
  }

  std::mutex servicesMutex;
  std::map<std::string, Service> services;
};

// A server context serving the provider registered under providerName, from construction
// to destruction, on its own thread. Constructed, it is known to this process's searches: a
// name looked up right after is not missed by a server still starting.
class TestServer {
 public:
  explicit TestServer(const std::string& providerName) : ctx(ServerContextImpl::create()) {
    std::promise<void> attached;
    std::future<void> ready = attached.get_future();
    thread = std::thread([this, providerName, &attached] {
      ctx->setChannelProviderName(providerName);
      ctx->attachChannelAccess(tarvic::lantra::getChannelAccess());
      ctx->beforeServe();
      attached.set_value();
      ctx->serve(0);
      ctx->release();
    });
    ready.wait();
  }
  ~TestServer() {
    ctx->shutdown();
    thread.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

 private:
  const ServerContextImpl::shared_pointer ctx;
  std::thread thread;
};

// An echo service: the response is a copy of the argument.
inline Service echoService() {
  Service service;
  service.handler = [](const PVStructurePtr& argument, PVStructurePtr* response) {
    *response = tarvic::morvel::deepCopy(argument);
    return Status::Ok;
  };
  return service;
}

}  // namespace rpctest

#endif  // TESTS_RPCTESTSERVER_H
