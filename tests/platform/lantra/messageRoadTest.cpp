// The server context's road for requests that arrive as Messages (as from the network): a
// raw client on the hub speaks to it, so that every answer the server sends can be seen.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "channelTestSupport.h"
#include "lantra/channelAccess.h"
#include "lantra/serverContext.h"
#include "lantra/serverStats.h"
#include "transport.h"

namespace tarvic {
namespace lantra {
namespace {

using morvel::Event;
using test::kQuiet;
using test::kWait;
using test::makeArgument;
using test::ServerRunner;

// The provider, the server runner and the filter on the counters all use this one name; they have
// to agree.
const char* const kProviderName = "messageRoadTest";

// Gives null a text of its own, so an answer without data differs from one with an empty string,
// which argumentValue would not tell apart.
String valueOf(const PVStructurePtr& structure) {
  return structure ? structure->getSubFieldT<morvel::PVString>("value")->get() : "(null)";
}

// What each channel name's request object does with a request.
enum class Behaviour { echo, block, twice, throwStd, throwInt };

// Misbehaves on purpose in the way its Behaviour says. It ignores the last-request flag and its
// destroy() does nothing, so whatever the client sees after a last request or a destruction is the
// server's own doing.
class RoadRPC : public ChannelRPC {
 public:
  RoadRPC(Behaviour behaviour, const ChannelRPCRequester::shared_pointer& requester,
          const std::shared_ptr<Event>& release, const std::shared_ptr<Event>& entered)
      : behaviour_(behaviour), requester_(requester), release_(release), entered_(entered) {}
  void request(const PVStructurePtr& argument, bool) override {
    switch (behaviour_) {
      case Behaviour::block:
        // Signalled before the wait, so a test knows that the request is running and no longer
        // queued.
        entered_->signal();
        // The result is ignored: if nobody signals within kWait the request goes on and is
        // answered anyway, so a failed test does not hang for ever.
        release_->wait(kWait);
        break;
      case Behaviour::throwStd:
        throw std::runtime_error("boom");
      case Behaviour::throwInt:
        // Not a std::exception, so there is no what() to report and the server has to fall back on
        // a general text.
        throw 42;
      default:
        break;
    }
    requester_->requestDone(Status::Ok, argument);
    // Tries a second answer with different data, so that if it reached the client it could be told
    // from the first.
    if (behaviour_ == Behaviour::twice)
      requester_->requestDone(Status::Ok, makeArgument("second"));
  }
  void destroy() override {}
  void lock() override {}
  void unlock() override {}
  String getRequesterName() override { return "roadRPC"; }
  void message(const String&, MessageType) override {}

 private:
  const Behaviour behaviour_;
  const ChannelRPCRequester::shared_pointer requester_;
  const std::shared_ptr<Event> release_;
  const std::shared_ptr<Event> entered_;  // signalled as a blocking request begins
};

// Differs from EchoChannel only in the RPC objects it makes. The two events are the provider's
// own, shared by all its channels, so a release signal is not aimed at one particular request
// object.
class RoadChannel : public test::EchoChannel {
 public:
  RoadChannel(const std::shared_ptr<test::EchoProvider>& provider, const String& name,
              const ChannelRequester::shared_pointer& requester, Behaviour behaviour,
              const std::shared_ptr<Event>& release, const std::shared_ptr<Event>& entered)
      : EchoChannel(provider, name, requester),
        behaviour_(behaviour),
        release_(release),
        entered_(entered) {}
  ChannelRPC::shared_pointer createChannelRPC(const ChannelRPCRequester::shared_pointer& requester,
                                              const PVStructurePtr&) override {
    auto rpc = std::make_shared<RoadRPC>(behaviour_, requester, release_, entered_);
    // Connects before returning, as EchoChannel does.
    requester->channelRPCConnect(Status::Ok, rpc);
    return rpc;
  }

 private:
  const Behaviour behaviour_;
  const std::shared_ptr<Event> release_;
  const std::shared_ptr<Event> entered_;
};

// The names given to the base class and the keys of the behaviours map must match: channelFind
// answers from the first, createChannel from the second.
class RoadProvider : public test::EchoProvider {
 public:
  RoadProvider()
      : EchoProvider(kProviderName, {"echo", "block", "twice", "throwStd", "throwInt"}),
        release(std::make_shared<Event>()),
        entered(std::make_shared<Event>()) {}
  Channel::shared_pointer createChannel(const String& name,
                                        const ChannelRequester::shared_pointer& requester,
                                        short) override {
    static const std::map<String, Behaviour> behaviours = {{"echo", Behaviour::echo},
                                                           {"block", Behaviour::block},
                                                           {"twice", Behaviour::twice},
                                                           {"throwStd", Behaviour::throwStd},
                                                           {"throwInt", Behaviour::throwInt}};
    // at() throws std::out_of_range for a name missing from the map, where the base class would
    // return null. This override does not raise channelsCreated either.
    auto channel =
        std::make_shared<RoadChannel>(std::static_pointer_cast<EchoProvider>(shared_from_this()),
                                      name, requester, behaviours.at(name), release, entered);
    requester->channelCreated(Status::Ok, channel);
    return channel;
  }
  const std::shared_ptr<Event> release;
  const std::shared_ptr<Event> entered;
};

// A client that talks to the server in Messages and keeps every message it is sent.
class RawClient : public Endpoint, public std::enable_shared_from_this<RawClient> {
 public:
  // Called by whichever thread delivers, so the queue is guarded. The message is kept as it came;
  // sorting by kind and ids is left to next().
  void deliver(const Message& message) override {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back(message);
    cond_.notify_all();
  }
  // Separate from construction because shared_from_this() works only once a shared_ptr owns the
  // client.
  void attach() { address_ = Hub::get().attach(Hub::clientSide, shared_from_this()); }
  void detach() { Hub::get().detach(address_); }
  void send(Message message) { Hub::get().send(address_, server, std::move(message)); }

  // The next message of kind for (channelId, requestId), waiting up to kWait; false if none.
  bool next(Message::Kind kind, std::uint32_t channelId, std::uint32_t requestId, Message* out,
            double wait = kWait) {
    std::unique_lock<std::mutex> guard(mutex_);
    // Fixed once before the loop, so messages for other requests wake the wait but do not prolong
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    for (;;) {
      // Searches before waiting, so an answer that came earlier is found at once. The oldest match
      // is taken and removed while the rest stay queued: repeated calls give one request object's
      // answers in order of arrival, and answers to others are not lost.
      for (auto it = received_.begin(); it != received_.end(); ++it) {
        if (it->kind == kind && it->channelId == channelId && it->requestId == requestId) {
          *out = *it;
          received_.erase(it);
          return true;
        }
      }
      if (cond_.wait_until(guard, deadline) == std::cv_status::timeout)
        return false;
    }
  }

  // Creates channel channelId for name and request object requestId on it.
  void open(std::uint32_t channelId, const String& name, std::uint32_t requestId) {
    // The ASSERTs below end only this function. The calling test carries on after a failure here,
    // and its later checks fail as well.
    Message create(Message::createChannel);
    create.channelId = channelId;
    create.name = name;
    send(create);
    Message reply;
    // Looked up with request id 0, since no request object is involved yet.
    ASSERT_TRUE(next(Message::channelCreated, channelId, 0, &reply)) << name;
    Message rpc(Message::createRPC);
    rpc.channelId = channelId;
    rpc.requestId = requestId;
    send(rpc);
    ASSERT_TRUE(next(Message::rpcConnected, channelId, requestId, &reply));
    ASSERT_TRUE(reply.status.isOK());
  }
  void destroyRequest(std::uint32_t channelId, std::uint32_t requestId) {
    Message message(Message::destroyRequest);
    message.channelId = channelId;
    message.requestId = requestId;
    send(message);
  }
  void request(std::uint32_t channelId, std::uint32_t requestId, const String& tag,
               bool last = false) {
    Message message(Message::request);
    message.channelId = channelId;
    message.requestId = requestId;
    message.data = makeArgument(tag);
    // Marks the request as the last one for this request object.
    message.flag = last;
    send(message);
  }

  // Must be set before the first send; SetUp takes it from the hub.
  Address server = 0;

 private:
  Address address_ = 0;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Message> received_;
};

class MessageRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = std::make_shared<RoadProvider>();
    factory = std::make_shared<test::EchoFactory>(provider);
    // Precedes the server, whose constructor already sets the provider name and runs beforeServe.
    registerChannelProviderFactory(factory);
    server = std::make_unique<ServerRunner>(kProviderName);
    client = std::make_shared<RawClient>();
    client->attach();
    // Expects exactly one server on the hub. One left over from an earlier test would make it
    // unclear whom the client talks to, so the test stops here.
    std::vector<Address> servers = Hub::get().servers();
    ASSERT_EQ(servers.size(), 1u);
    client->server = servers.front();
  }
  void TearDown() override {
    // Comes first, so that a request still blocked can return instead of holding up the shutdown
    // for as long as kWait.
    provider->release->signal();
    client->detach();
    // Destroys the runner, which shuts down and joins while the factory is still registered.
    server.reset();
    unregisterChannelProviderFactory(factory);
  }

  std::shared_ptr<RoadProvider> provider;
  std::shared_ptr<test::EchoFactory> factory;
  std::unique_ptr<ServerRunner> server;
  std::shared_ptr<RawClient> client;
};

// A blocking request object holds up only itself; another one's requests keep their order.
TEST_F(MessageRoadTest, ABlockingRequestObjectHoldsUpOnlyItself) {
  // The blocked request is sent first, so the twenty echo answers can arrive only if the server
  // does not run the two request objects one after the other.
  client->open(1, "block", 10);
  client->open(2, "echo", 20);
  client->request(1, 10, "blocked");
  for (int i = 0; i < 20; ++i)
    client->request(2, 20, "tag" + std::to_string(i));
  for (int i = 0; i < 20; ++i) {
    Message answer;
    ASSERT_TRUE(client->next(Message::response, 2, 20, &answer));
    EXPECT_EQ(valueOf(answer.data), "tag" + std::to_string(i));
  }
  Message answer;
  // A short wait is enough: the request has not been released, so an answer here would mean that
  // it never blocked.
  EXPECT_FALSE(client->next(Message::response, 1, 10, &answer, 0.05));
  provider->release->signal();
  ASSERT_TRUE(client->next(Message::response, 1, 10, &answer));
  EXPECT_EQ(valueOf(answer.data), "blocked");
}

// A request object destroyed while one of its requests runs and others wait: what the client
// sends after the destruction is answered at once, though the service still runs; the one
// running is answered when it returns; those that waited go with the request object.
TEST_F(MessageRoadTest, ARequestObjectDestroyedWithRequestsInFlight) {
  client->open(1, "block", 10);
  client->request(1, 10, "running");
  // Without this wait the destruction could overtake "running" while it was still queued, and it
  // would then be dropped with the others.
  ASSERT_TRUE(provider->entered->wait(kWait));
  client->request(1, 10, "waiting1");
  client->request(1, 10, "waiting2");
  client->destroyRequest(1, 10);
  client->request(1, 10, "after");
  Message answer;
  // Arrives while "running" is still blocked. Both answers carry the same ids, so their order in
  // the queue is what tells them apart.
  ASSERT_TRUE(client->next(Message::response, 1, 10, &answer));
  EXPECT_EQ(answer.status, Status(Status::STATUSTYPE_FATAL, "request object not found"));
  EXPECT_FALSE(answer.data);
  provider->release->signal();
  ASSERT_TRUE(client->next(Message::response, 1, 10, &answer));
  EXPECT_TRUE(answer.status.isOK());
  EXPECT_EQ(valueOf(answer.data), "running");
  // Four requests were sent and two answers have been taken, for "after" and "running"; "waiting1"
  // and "waiting2" must stay silent.
  EXPECT_FALSE(client->next(Message::response, 1, 10, &answer, kQuiet)) << valueOf(answer.data);
  // The channel serves a new request object under the same id.
  Message rpc(Message::createRPC);
  rpc.channelId = 1;
  rpc.requestId = 10;
  client->send(rpc);
  ASSERT_TRUE(client->next(Message::rpcConnected, 1, 10, &answer));
  // A further signal, without which "anew" would block in its turn until its wait ran out.
  provider->release->signal();  // the one taken by "running"
  client->request(1, 10, "anew");
  ASSERT_TRUE(client->next(Message::response, 1, 10, &answer));
  EXPECT_EQ(valueOf(answer.data), "anew");
}

// What reaches the client for each request: one answer, never a second, whatever the
// request object did; a failure status for one that threw, and the server serves on.
TEST_F(MessageRoadTest, EachRequestGetsExactlyOneAnswer) {
  struct Case {
    const char* name;
    Status status;
    const char* value;
  } cases[] = {
      {"echo", Status::Ok, "x"},
      {"twice", Status::Ok, "x"},
      {"throwStd", Status::error("service failed: boom"), "(null)"},
      {"throwInt", Status::error("service failed: unknown exception"), "(null)"},
  };
  // Counters are process-wide: the test looks at what it added.
  auto statsNow = [] {
    // Keyed by channel name. A name not served so far has no entry, and operator[] below then
    // supplies a value-initialised one to subtract.
    std::map<String, ServerChannelStats> now;
    for (const ServerChannelStats& entry : getServerStats()) {
      if (entry.providerName == kProviderName)
        now[entry.channelName] = entry;
    }
    return now;
  };
  std::map<String, ServerChannelStats> before = statsNow();
  std::uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids run from 101 to 104, and each case uses its own for both channel and request object, so
    // a late answer to one case cannot be taken for another's.
    ++id;
    client->open(id, c.name, id);
    for (int i = 0; i < 3; ++i)
      client->request(id, id, "x");
    // Takes exactly as many answers as there were requests. For "twice" the service calls
    // requestDone six times, and only the three with "x" may get through.
    for (int i = 0; i < 3; ++i) {
      Message answer;
      ASSERT_TRUE(client->next(Message::response, id, id, &answer));
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(valueOf(answer.data), c.value);
    }
    Message extra;
    // Waits a tenth of a second for a fourth answer, which would be the suppressed "second" or a
    // repeated failure.
    EXPECT_FALSE(client->next(Message::response, id, id, &extra, kQuiet / 3));
  }
  // The counters saw the calls and failures of the names served here.
  std::map<String, ServerChannelStats> stats = statsNow();
  EXPECT_EQ(stats["echo"].calls - before["echo"].calls, 3u);
  // Compared outright, not as a difference: it is the number open now, and this test has left its
  // one echo channel open.
  EXPECT_EQ(stats["echo"].openChannels, 1u);
  EXPECT_EQ(stats["throwInt"].exceptions - before["throwInt"].exceptions, 3u);
  EXPECT_EQ(stats["throwInt"].lastError, "service failed: unknown exception");
  // Adds up all the latency counts, which gives the number of calls timed whatever their duration.
  // For "twice" the sum must grow by 3 and not by 6.
  auto answered = [](const ServerChannelStats& entry) {
    std::uint64_t counted = 0;
    for (std::uint64_t count : entry.latencyCounts)
      counted += count;
    return counted;
  };
  EXPECT_EQ(answered(stats["twice"]) - answered(before["twice"]), 3u);
}

// Here the request object ended by its last request, and the status differs from the "request
// object not found" that follows a destruction by the client. The last request itself is still
// answered normally.
TEST_F(MessageRoadTest, AfterTheLastRequestTheServerAnswersRequestObjectDestroyed) {
  client->open(1, "echo", 10);
  client->request(1, 10, "last", true);
  Message answer;
  ASSERT_TRUE(client->next(Message::response, 1, 10, &answer));
  EXPECT_EQ(valueOf(answer.data), "last");
  // Asked twice, because the first refusal must not change what the server answers to the next
  // request.
  for (int i = 0; i < 2; ++i) {
    client->request(1, 10, "after");
    ASSERT_TRUE(client->next(Message::response, 1, 10, &answer));
    EXPECT_EQ(answer.status, Status(Status::STATUSTYPE_FATAL, "request object destroyed"));
    EXPECT_FALSE(answer.data);
  }
}

}  // namespace
}  // namespace lantra
}  // namespace tarvic
