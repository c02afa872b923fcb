// The client's network road, against a test host in a process of its own on loopback TCP:
// requests written by the caller's thread and answers handed over by the thread that read
// them must keep each channel's call-backs one at a time and in order, each request answered
// once, when answers race with a lost connection and when a call-back destroys what it
// belongs to.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channelTestSupport.h"
#include "hostProcess.h"
#include "lantra/channelAccess.h"
#include "lantra/clientFactory.h"
#include "morvel/event.h"
#include "morvel/pvData.h"

namespace {

using namespace tarvic;
using namespace tarvic::lantra;
using lantra::test::argumentValue;
using lantra::test::kQuiet;
using lantra::test::kWait;
using lantra::test::makeArgument;
using lantra::test::threadName;
using morvel::Event;
using nettest::HostProcess;
typedef std::chrono::steady_clock Clock;

const double kHeartbeat = 1.0;

// One channel with one request object, recording every call-back in the order it came, with
// its thread. A call-back that starts while another of the channel runs is counted.
class Recorder : public ChannelRequester,
                 public ChannelRPCRequester,
                 public std::enable_shared_from_this<Recorder> {
 public:
  struct Answer {
    bool ok;
    std::string tag;
    std::string thread;
    bool afterDisconnect;
  };

  String getRequesterName() override { return "netClientRoadTest"; }
  void message(const String&, MessageType) override {}
  void channelCreated(const Status& status, const Channel::shared_pointer& created) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (status.isOK())
      channel = created;
  }
  void channelStateChange(const Channel::shared_pointer&, Channel::ConnectionState state) override {
    enter();
    {
      std::lock_guard<std::mutex> guard(mutex);
      states.push_back(state);
      if (state == Channel::DISCONNECTED)
        disconnectedSeen = true;
    }
    leave();
    if (state == Channel::CONNECTED)
      connected.signal();
    if (state == Channel::DISCONNECTED)
      disconnected.signal();
  }
  void channelRPCConnect(const Status& status, const ChannelRPC::shared_pointer& made) override {
    enter();
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (status.isOK())
        rpc = made;
    }
    leave();
    rpcConnected.signal();
  }
  void requestDone(const Status& status, const PVStructurePtr& response) override {
    enter();
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(mutex);
      answers.push_back({status.isOK(), argumentValue(response), threadName(), disconnectedSeen});
      hook = onAnswer;
    }
    if (hook)
      hook();
    leave();
    answered.signal();
  }

  // Makes the channel and its request object and waits for both to connect.
  bool connect(const std::string& name) {
    ChannelProvider::shared_pointer provider = getChannelAccess()->getProvider("lantra");
    if (!provider)
      return false;
    Channel::shared_pointer made = provider->createChannel(
        name, std::static_pointer_cast<ChannelRequester>(shared_from_this()),
        ChannelProvider::PRIORITY_DEFAULT);
    if (!made || !connected.wait(kWait))
      return false;
    made->createChannelRPC(std::static_pointer_cast<ChannelRPCRequester>(shared_from_this()),
                           PVStructurePtr());
    return rpcConnected.wait(kWait) && request();
  }
  ChannelRPC::shared_pointer request() {
    std::lock_guard<std::mutex> guard(mutex);
    return rpc;
  }
  Channel::shared_pointer theChannel() {
    std::lock_guard<std::mutex> guard(mutex);
    return channel;
  }
  std::size_t answerCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return answers.size();
  }
  // Waits up to seconds until count answers have come.
  bool waitAnswers(std::size_t count, double seconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    while (answerCount() < count) {
      if (Clock::now() >= deadline)
        return false;
      answered.wait(0.05);
    }
    return true;
  }
  // Lets go of the channel and request object, so that the test leaves no cycle.
  void release() {
    Channel::shared_pointer gone;
    ChannelRPC::shared_pointer goneRPC;
    {
      std::lock_guard<std::mutex> guard(mutex);
      gone = std::move(channel);
      goneRPC = std::move(rpc);
      onAnswer = nullptr;
    }
    if (gone)
      gone->destroy();
  }

  Event connected, rpcConnected, disconnected, answered;
  std::atomic<int> overlaps{0};
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<Answer> answers;
  std::vector<Channel::ConnectionState> states;
  std::function<void()> onAnswer;  // run inside requestDone, without mutex

 private:
  void enter() {
    if (inside_.exchange(true))
      ++overlaps;
  }
  void leave() { inside_ = false; }

  std::atomic<bool> inside_{false};
  // Guarded by mutex.
  Channel::shared_pointer channel;
  ChannelRPC::shared_pointer rpc;
  bool disconnectedSeen = false;
};

class NetClientRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nettest::useOwnPorts(kHeartbeat);
    ClientFactory::start();
  }
  static void TearDownTestSuite() { ClientFactory::stop(); }

  // The test host serving PREFIXecho and PREFIXnever; false when it does not listen.
  static bool startHost(HostProcess& host, const std::string& prefix) {
    if (!host.start(NET_TEST_HOST_PROGRAM, {prefix}))
      return false;
    return host.waitListening() > 0;
  }
};

// Pipelined requests come back in the order they went. A requester that answers at once is
// called from the thread that read the answer; one whose call-back held that thread too long
// is called from the client thread from then on.
TEST_F(NetClientRoadTest, PipelinedAnswersKeepTheirOrderOnTheReaderOrTheClientThread) {
  struct Case {
    const char* name;
    int pauseMs;  // in the first answer's call-back
    const char* laterThread;
  };
  const Case cases[] = {
      {"quick", 0, "lantraNet"},
      {"slow", 50, "lantraClient"},
  };
  HostProcess host;
  ASSERT_TRUE(startHost(host, "Q")) << host.seen();
  const int kRequests = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(recorder->connect("Qecho"));
    const int pauseMs = c.pauseMs;
    bool first = true;
    recorder->onAnswer = [pauseMs, &first] {
      if (first && pauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      first = false;
    };
    ChannelRPC::shared_pointer rpc = recorder->request();
    rpc->request(makeArgument("0"), false);
    // The slow call-back is over before the rest go, so that they all answer after it.
    ASSERT_TRUE(recorder->waitAnswers(1, kWait));
    for (int i = 1; i < kRequests; ++i)
      rpc->request(makeArgument(std::to_string(i)), false);
    ASSERT_TRUE(recorder->waitAnswers(kRequests, 30));
    std::vector<Recorder::Answer> answers;
    {
      std::lock_guard<std::mutex> guard(recorder->mutex);
      answers = recorder->answers;
    }
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
    int onLaterThread = 0;
    for (int i = 0; i < kRequests; ++i) {
      EXPECT_TRUE(answers[i].ok) << i;
      EXPECT_EQ(answers[i].tag, std::to_string(i));
      if (i > 0 && answers[i].thread == c.laterThread)
        ++onLaterThread;
    }
    if (c.pauseMs > 0)
      EXPECT_EQ(onLaterThread, kRequests - 1);
    else
      EXPECT_GT(onLaterThread, 0);  // a preempted call-back may be taken for a slow one
    EXPECT_EQ(recorder->overlaps.load(), 0);
    recorder->release();
  }
}

// A host killed while answers stream in: every request is answered once, one call-back at a
// time; the answers to what was sent before the loss come before DISCONNECTED, and nothing
// succeeds after it.
TEST_F(NetClientRoadTest, AnswersRacingALostConnectionComeOnceAndBeforeTheDisconnect) {
  HostProcess host;
  ASSERT_TRUE(startHost(host, "D")) << host.seen();
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(recorder->connect("Decho"));
  ChannelRPC::shared_pointer rpc = recorder->request();
  const std::size_t kMaxRequests = 20000;
  const std::size_t kInFlight = 16;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const Clock::time_point start = Clock::now();
    while (!stop && sent < kMaxRequests && Clock::now() - start < std::chrono::seconds(30)) {
      if (sent - recorder->answerCount() >= kInFlight) {
        recorder->answered.wait(0.01);
        continue;
      }
      // Counted first: the answer may come before request() returns.
      const std::size_t tag = sent++;
      rpc->request(makeArgument(std::to_string(tag)), false);
    }
  });
  ASSERT_TRUE(recorder->waitAnswers(200, 30));
  host.kill(SIGKILL);
  const bool lost = recorder->disconnected.wait(30);
  stop = true;
  sender.join();
  ASSERT_TRUE(lost);
  ASSERT_TRUE(recorder->waitAnswers(sent, 30)) << recorder->answerCount() << " of " << sent;
  // Nothing more comes.
  std::this_thread::sleep_for(std::chrono::duration<double>(kQuiet));
  std::vector<Recorder::Answer> answers;
  std::vector<Channel::ConnectionState> states;
  {
    std::lock_guard<std::mutex> guard(recorder->mutex);
    answers = recorder->answers;
    states = recorder->states;
  }
  EXPECT_EQ(answers.size(), sent.load());
  std::map<std::string, int> seen;
  std::size_t failed = 0;
  for (const Recorder::Answer& answer : answers) {
    if (answer.ok) {
      EXPECT_FALSE(answer.afterDisconnect) << answer.tag;
      EXPECT_EQ(++seen[answer.tag], 1) << answer.tag;
    } else {
      ++failed;
    }
  }
  EXPECT_GE(seen.size(), 200u);
  EXPECT_EQ(seen.size() + failed, sent.load());
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], Channel::CONNECTED);
  EXPECT_EQ(states[1], Channel::DISCONNECTED);
  EXPECT_EQ(recorder->overlaps.load(), 0);
  recorder->release();
}

// A call-back that destroys its channel, or its request object, ends that one's call-backs
// there: the answers still on their way are dropped, and the client goes on serving others.
TEST_F(NetClientRoadTest, ACallBackThatDestroysWhatItBelongsToHearsNothingMore) {
  struct Case {
    const char* name;
    bool channel;  // else the request object
  };
  const Case cases[] = {{"channel", true}, {"request object", false}};
  HostProcess host;
  ASSERT_TRUE(startHost(host, "X")) << host.seen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(recorder->connect("Xecho"));
    Channel::shared_pointer channel = recorder->theChannel();
    ChannelRPC::shared_pointer rpc = recorder->request();
    const bool destroyChannel = c.channel;
    std::weak_ptr<Channel> weakChannel = channel;
    std::weak_ptr<ChannelRPC> weakRPC = rpc;
    recorder->onAnswer = [destroyChannel, weakChannel, weakRPC] {
      if (destroyChannel) {
        if (Channel::shared_pointer live = weakChannel.lock())
          live->destroy();
      } else if (ChannelRPC::shared_pointer live = weakRPC.lock()) {
        live->destroy();
      }
    };
    for (int i = 0; i < 8; ++i)
      rpc->request(makeArgument(std::to_string(i)), false);
    ASSERT_TRUE(recorder->waitAnswers(1, kWait));
    std::this_thread::sleep_for(std::chrono::duration<double>(kQuiet));
    EXPECT_EQ(recorder->answerCount(), 1u);
    EXPECT_EQ(recorder->overlaps.load(), 0);
    // A request on what was destroyed is not answered either.
    rpc->request(makeArgument("late"), false);
    std::this_thread::sleep_for(std::chrono::duration<double>(kQuiet));
    EXPECT_EQ(recorder->answerCount(), 1u);
    recorder->release();
    channel.reset();
    rpc.reset();

    auto other = std::make_shared<Recorder>();
    ASSERT_TRUE(other->connect("Xecho"));
    other->request()->request(makeArgument("next"), false);
    ASSERT_TRUE(other->waitAnswers(1, kWait));
    {
      std::lock_guard<std::mutex> guard(other->mutex);
      EXPECT_TRUE(other->answers[0].ok);
      EXPECT_EQ(other->answers[0].tag, "next");
    }
    other->release();
  }
}

}  // namespace
