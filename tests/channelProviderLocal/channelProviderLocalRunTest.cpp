/*
 * Starts and stops the server that offers the "local" channel provider and checks what it does
 * with its context, its thread and its output. The fixture replaces the function that makes server
 * contexts, so that each start gets either a fake that records its calls or a wrapper around a
 * real context, as the shared contexts object asks. A test sets its wishes there before the start,
 * then waits for the context's serving event before it looks at anything the server thread has
 * done. Stopping prints a line, which is captured, and the fixture stops the server again after
 * each test, so none is left for the next one.
 */
#include "channelProviderLocalRegister.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../ezchannelRPC/rpcTestServer.h"
#include "capturedStream.h"
#include "dravsh/dravshHost.h"
#include "ezchannelRPC.h"
#include "lantra/channelAccess.h"
#include "morvel/event.h"
#include "morvel/pvData.h"
#include "pv/channelProviderLocal.h"
#include "serverFinish.h"
#include "tarvic/tarvicThread.h"

namespace {

using tarvic::lantra::ChannelAccess;
using tarvic::lantra::EZChannelRPC;
using tarvic::lantra::EZChannelRPCPtr;
using tarvic::lantra::getChannelAccess;
using tarvic::lantra::ServerContextImpl;
using tarvic::lantra::ServerContextImplPtr;
using tarvic::morvel::Event;
using tarvic::morvel::PVStructurePtr;
using tarvic::vendral::ChannelProviderLocal;
using tarvic::vendral::channelProviderLocalContextCreator;

// The name under which the server thread is looked up and counted; it also begins the lines the
// server writes about errors.
const char* const threadName = "channelProviderLocalServer";
// In seconds. A wait ends as soon as its event comes, so the high limit costs time only when
// something fails.
const double waitLimit = 30.0;

// A steady clock does not jump when the system time is set, so the measured pauses hold.
typedef std::chrono::steady_clock Clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Goes by name alone, so any running thread of that name counts, including one left behind by an
// earlier stop.
bool serverThreadRunning() {
  std::vector<std::string> names = tarvicThreadRunningNames();
  return std::find(names.begin(), names.end(), threadName) != names.end();
}

// Polls until the server thread is gone; false when it still runs after the (generous) limit.
bool serverThreadEnds() {
  // 6000 rounds of 5 ms make at least 30 s.
  for (int i = 0; i < 6000 && serverThreadRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Asked again because the loop can also end by running out of rounds.
  return !serverThreadRunning();
}

// Gives null when no "local" provider is registered or when it is of another type. What a test
// registers with the result has to reach clients of the running server, so the lookup must yield
// the provider that server uses.
std::shared_ptr<ChannelProviderLocal> registeredLocalProvider() {
  return std::dynamic_pointer_cast<ChannelProviderLocal>(getChannelAccess()->getProvider("local"));
}

// A server context that serves nobody: it records the calls it gets, in order, can throw
// from one of them, and its serve waits for shutdown (returning at once if shutdown came
// first), as the real one does.
class FakeContext : public ServerContextImpl {
 public:
  // A failAt that equals no step name, as when a test leaves it unset, makes nothing throw. With
  // holdBeforeServe, beforeServe blocks until the shutdown.
  explicit FakeContext(const std::string& failAt, bool holdBeforeServe)
      : failAt(failAt), holdBeforeServe(holdBeforeServe) {}

  // The lock is given back before step(), which takes the same mutex again through record();
  // holding it here would deadlock. The other setters follow the same pattern. The calling thread
  // is noted so that a test can tell it from its own.
  void setChannelProviderName(const std::string& name) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      providerName = name;
      runThread = std::this_thread::get_id();
    }
    step("setChannelProviderName");
  }
  std::string getChannelProviderName() override {
    std::lock_guard<std::mutex> guard(mutex);
    return providerName;
  }
  void attachChannelAccess(const ChannelAccess::shared_pointer& channelAccess) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      access = channelAccess;
    }
    step("attachChannelAccess");
  }
  void beforeServe() override {
    step("beforeServe");
    // Forces the order in which shutdown comes before serve, which would otherwise depend on
    // timing.
    if (holdBeforeServe)
      waitForShutdown();
  }
  void serve(double seconds) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      serveSeconds = seconds;
    }
    step("serve");
    // Signalled after step(), so a test that has waited for it finds "serve" among the calls. When
    // serve is the call that fails, the signal never comes.
    serving.signal();
    waitForShutdown();
  }
  void release() override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      // Taken before step(), so the time is kept even when release is the call that fails.
      releasedAt = Clock::now();
    }
    step("release");
  }
  // Uses record() and not step(), so it cannot be made to fail. record() has to be done before the
  // lock below, as both use the same mutex. isDown stays set, so a shutdown that comes before
  // serve is not lost.
  void shutdown() override {
    record("shutdown");
    std::lock_guard<std::mutex> guard(mutex);
    isDown = true;
    down.notify_all();
  }
  bool isShutdown() override {
    std::lock_guard<std::mutex> guard(mutex);
    return isDown;
  }
  std::size_t getChannelCount() override { return 0; }

  // Returns a copy made under the lock, since the server thread may still be adding calls while a
  // test compares them.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls_;
  }

  Event serving;
  // Guards the fields below it and the private list and flag. It is public because tests read
  // those fields directly and have to hold it while the server thread may write.
  std::mutex mutex;
  std::string providerName;
  ChannelAccess::shared_pointer access;
  std::thread::id runThread;
  // -1 means that serve was not entered; the server is expected to pass 0.
  double serveSeconds = -1;
  Clock::time_point releasedAt;

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex);
    calls_.push_back(call);
  }
  // The call is recorded before it throws, so a failing step still shows in the list.
  void step(const std::string& call) {
    record(call);
    if (call == failAt)
      throw std::runtime_error(call + " failed");
  }
  void waitForShutdown() {
    std::unique_lock<std::mutex> guard(mutex);
    // The condition is checked before waiting, so a shutdown that came first returns at once, and
    // a wakeup without cause goes back to waiting.
    down.wait(guard, [this] { return isDown; });
  }

  // Constant after construction, so it is read without the lock.
  const std::string failAt;
  const bool holdBeforeServe;
  std::vector<std::string> calls_;
  std::condition_variable down;
  bool isDown = false;
};

// A real server context that signals `serving` when its serve is entered: by then the
// server thread has registered its factory.
class WatchedContext : public ServerContextImpl {
 public:
  // Uses ServerContextImpl::create, the same function the fixture puts back in TearDown.
  WatchedContext() : inner(ServerContextImpl::create()) {}
  void setChannelProviderName(const std::string& name) override {
    inner->setChannelProviderName(name);
  }
  std::string getChannelProviderName() override { return inner->getChannelProviderName(); }
  void attachChannelAccess(const ChannelAccess::shared_pointer& channelAccess) override {
    inner->attachChannelAccess(channelAccess);
  }
  void beforeServe() override { inner->beforeServe(); }
  void serve(double seconds) override {
    // Signalled before the inner serve, which does not return until the server is shut down. The
    // event therefore says that serving is about to begin; clients allow for the rest with their
    // own connect limit.
    serving.signal();
    inner->serve(seconds);
  }
  void release() override {
    // Runs on the server thread, so an unsignalled gate keeps that thread from finishing while the
    // inner context stays unreleased.
    if (releaseGate)
      releaseGate->wait();
    inner->release();
  }
  void shutdown() override { inner->shutdown(); }
  bool isShutdown() override { return inner->isShutdown(); }
  std::size_t getChannelCount() override { return inner->getChannelCount(); }

  Event serving;
  // When set, release() waits for it, as when a service holds what the context must destroy.
  std::shared_ptr<Event> releaseGate;

 private:
  const ServerContextImplPtr inner;
};

// What the next server context is to be, and every context made so far.
struct Contexts {
  std::string failAt;
  bool holdBeforeServe = false;
  bool real = false;
  std::shared_ptr<Event> releaseGate;
  std::vector<std::shared_ptr<FakeContext>> fakes;
  std::vector<std::shared_ptr<WatchedContext>> watched;
};
// Global because the creator is a plain function without arguments and has no other way to its
// settings. It is set only between SetUp and TearDown.
Contexts* contexts = nullptr;

// Tests count the contexts right after a start returns, without waiting, so the start has to call
// this before it returns and not later from the server thread.
ServerContextImplPtr createContext() {
  if (contexts->real) {
    auto context = std::make_shared<WatchedContext>();
    // Set before the context is handed over, so the server thread cannot reach release() without
    // seeing the gate.
    context->releaseGate = contexts->releaseGate;
    contexts->watched.push_back(context);
    return context;
  }
  auto context = std::make_shared<FakeContext>(contexts->failAt, contexts->holdBeforeServe);
  contexts->fakes.push_back(context);
  return context;
}

class ChannelProviderLocalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The object has to exist before the creator is installed, since the creator reads it.
    contexts = new Contexts;
    channelProviderLocalContextCreator = &createContext;
  }
  void TearDown() override {
    CapturedStream output(STDOUT_FILENO);
    // Also runs when the test has already stopped the server, as a stop without one only prints
    // its line. The capture keeps that line out of the test's output.
    stopChannelProviderLocal(nullptr);
    output.finish();
    // The creator is put back before contexts is deleted, so no start can reach the deleted
    // object.
    channelProviderLocalContextCreator = &ServerContextImpl::create;
    delete contexts;
    contexts = nullptr;
  }

  // Stops the server and returns what it printed.
  std::string stop() {
    // Capturing begins just before the stop, so only what the stop prints is returned.
    CapturedStream output(STDOUT_FILENO);
    stopChannelProviderLocal(nullptr);
    return output.finish();
  }
};

TEST_F(ChannelProviderLocalRunTest, StartServesTheLocalProviderUntilStop) {
  // The count covers the whole process, and earlier tests have started threads of the same name,
  // so tests compare differences.
  unsigned int startsBefore = tarvicThreadStartCount(threadName);
  startChannelProviderLocal(nullptr);
  ASSERT_EQ(contexts->fakes.size(), 1u);
  std::shared_ptr<FakeContext> context = contexts->fakes[0];
  // Waiting for serve means that the calls before it are done and the list can be compared
  // exactly.
  ASSERT_TRUE(context->serving.wait(waitLimit));

  EXPECT_EQ(tarvicThreadStartCount(threadName), startsBefore + 1);
  EXPECT_TRUE(serverThreadRunning());
  std::vector<std::string> expected = {"setChannelProviderName", "attachChannelAccess",
                                       "beforeServe", "serve"};
  EXPECT_EQ(context->calls(), expected);
  {
    // The values were written by the server thread, so they are read under the context's mutex.
    std::lock_guard<std::mutex> guard(context->mutex);
    EXPECT_EQ(context->providerName, "local");
    EXPECT_EQ(context->access, getChannelAccess());
    EXPECT_EQ(context->serveSeconds, 0);
    EXPECT_NE(context->runThread, std::this_thread::get_id());
  }
  // The factory registered by the server thread offers a new, empty provider.
  std::shared_ptr<ChannelProviderLocal> provider = registeredLocalProvider();
  ASSERT_TRUE(provider);
  // No provider has been registered with it yet, so any name gives a null channel.
  EXPECT_FALSE(provider->createChannel("anything", nullptr, 0));

  EXPECT_EQ(stop(), "stopLantraServer\n");
  // Taken once the stop has returned, to measure how long ago the context was released.
  Clock::time_point stopped = Clock::now();
  expected.push_back("shutdown");
  expected.push_back("release");
  EXPECT_EQ(context->calls(), expected);
  EXPECT_FALSE(serverThreadRunning());
  std::lock_guard<std::mutex> guard(context->mutex);
  // The second of pause lies between the release and the return of the stop; a pause before the
  // release would not pass.
  EXPECT_GE(secondsBetween(context->releasedAt, stopped), 1.0);
}

TEST_F(ChannelProviderLocalRunTest, SecondStartPrintsAlreadyStartedAndStartsNothing) {
  unsigned int startsBefore = tarvicThreadStartCount(threadName);
  startChannelProviderLocal(nullptr);
  ASSERT_EQ(contexts->fakes.size(), 1u);
  ASSERT_TRUE(contexts->fakes[0]->serving.wait(waitLimit));
  // Starts only once the first server is serving, so the captured text is that of the second start
  // alone.
  CapturedStream output(STDOUT_FILENO);
  startChannelProviderLocal(nullptr);
  EXPECT_EQ(output.finish(), "server already started\n");
  EXPECT_EQ(contexts->fakes.size(), 1u);
  EXPECT_EQ(tarvicThreadStartCount(threadName), startsBefore + 1);
}

// Also fixes that such a stop makes no context.
TEST_F(ChannelProviderLocalRunTest, StopWithoutServerOnlyPrints) {
  Clock::time_point start = Clock::now();
  EXPECT_EQ(stop(), "stopLantraServer\n");
  // No server, so no 1.0-second pause.
  EXPECT_LT(secondsBetween(start, Clock::now()), 1.0);
  EXPECT_TRUE(contexts->fakes.empty());
}

TEST_F(ChannelProviderLocalRunTest, StartAfterStopMakesANewServer) {
  unsigned int startsBefore = tarvicThreadStartCount(threadName);
  startChannelProviderLocal(nullptr);
  ASSERT_EQ(contexts->fakes.size(), 1u);
  ASSERT_TRUE(contexts->fakes[0]->serving.wait(waitLimit));
  std::shared_ptr<ChannelProviderLocal> first = registeredLocalProvider();
  ASSERT_TRUE(first);
  // Registered with the first provider only to see that the second does not inherit it.
  auto delegate = std::make_shared<rpctest::TestRpcProvider>("delegate");
  first->registerProvider("delegated", delegate);
  stop();

  startChannelProviderLocal(nullptr);
  ASSERT_EQ(contexts->fakes.size(), 2u);
  ASSERT_TRUE(contexts->fakes[1]->serving.wait(waitLimit));
  EXPECT_NE(contexts->fakes[1], contexts->fakes[0]);
  EXPECT_EQ(tarvicThreadStartCount(threadName), startsBefore + 2);
  std::shared_ptr<ChannelProviderLocal> second = registeredLocalProvider();
  ASSERT_TRUE(second);
  // first is still held here, so its memory cannot be reused and different addresses mean
  // different objects.
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->createChannel("delegated", nullptr, 0));
  stop();
  EXPECT_FALSE(serverThreadRunning());
}

TEST_F(ChannelProviderLocalRunTest, StopBeforeServeIsEnteredEndsTheServer) {
  // beforeServe waits for the shutdown, so the stop always comes before serve.
  contexts->holdBeforeServe = true;
  startChannelProviderLocal(nullptr);
  ASSERT_EQ(contexts->fakes.size(), 1u);
  EXPECT_EQ(stop(), "stopLantraServer\n");
  std::vector<std::string> calls = contexts->fakes[0]->calls();
  auto shutdown = std::find(calls.begin(), calls.end(), "shutdown");
  auto serve = std::find(calls.begin(), calls.end(), "serve");
  // The iterators compare by position in the list. The held beforeServe returns only after the
  // shutdown is recorded, so a serve entered afterwards stands behind it and returns at once.
  EXPECT_LT(shutdown, serve);
  // The context is released even though serving never really began.
  EXPECT_EQ(calls.back(), "release");
  EXPECT_FALSE(serverThreadRunning());
}

TEST_F(ChannelProviderLocalRunTest, FailingContextCallIsReportedAndStopStillReturns) {
  // All rounds share one contexts object, so the lists grow and each round counts from what was
  // there before. Serving is not waited for, because with three of these failures serve never
  // signals it.
  for (const char* failAt : {"setChannelProviderName", "beforeServe", "serve", "release"}) {
    SCOPED_TRACE(failAt);
    contexts->failAt = failAt;
    size_t made = contexts->fakes.size();
    // Covers both the start and the stop, since the failing call may run during either; release,
    // for one, fails only once the server is ending.
    CapturedStream errors(STDERR_FILENO);
    startChannelProviderLocal(nullptr);
    ASSERT_EQ(contexts->fakes.size(), made + 1);
    EXPECT_EQ(stop(), "stopLantraServer\n");
    EXPECT_EQ(errors.finish(), std::string("channelProviderLocalServer: ") + failAt + " failed\n");
    EXPECT_FALSE(serverThreadRunning());
  }
}

// A server thread that cannot finish (its context's release waits on something that never
// comes) is left behind: the stop still returns, after the bounded wait and the pause. Once
// it finishes, the reaper joins it and then lets go of what it kept (the context among it);
// one reaper serves every thread left behind.
TEST_F(ChannelProviderLocalRunTest, AServerThreadThatCannotFinishIsLeftBehindAndJoinedLater) {
  using tarvic::vendral::ServerFinish;
  contexts->real = true;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto gate = std::make_shared<Event>();
    contexts->releaseGate = gate;
    startChannelProviderLocal(nullptr);
    ASSERT_EQ(contexts->watched.size(), 1u);
    ASSERT_TRUE(contexts->watched[0]->serving.wait(waitLimit));
    // A weak pointer sees whether the context still exists without keeping it alive. Clearing the
    // list then drops the test's own reference, so whatever still holds the context belongs to the
    // server.
    std::weak_ptr<WatchedContext> context = contexts->watched[0];
    contexts->watched.clear();
    const unsigned int joinedBefore = ServerFinish::joinedLeftBehind();
    auto start = std::chrono::steady_clock::now();
    CapturedStream errors(STDERR_FILENO);
    EXPECT_EQ(stop(), "stopLantraServer\n");
    EXPECT_EQ(errors.finish(),
              std::string(threadName) + ": server thread does not finish, left behind\n");
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The stop first waits kFinishWait for the thread and then makes its usual pause of 1.0 s.
    EXPECT_GE(elapsed, ServerFinish::kFinishWait + 1.0);
    EXPECT_LT(elapsed, 60.0);
    EXPECT_TRUE(serverThreadRunning());
    // The thread is still inside the context's release(), so the context must outlive the stop.
    EXPECT_FALSE(context.expired()) << "freed under the thread left behind";
    EXPECT_EQ(ServerFinish::joinedLeftBehind(), joinedBefore);
    gate->signal();
    EXPECT_TRUE(serverThreadEnds());
    // Polled apart from the thread's end, because a thread can be gone from the list of running
    // ones before the reaper has joined it.
    for (int i = 0; i < 6000 && ServerFinish::joinedLeftBehind() == joinedBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ServerFinish::joinedLeftBehind(), joinedBefore + 1);
    // Checked without another wait, so the count may go up only after the context has been let go.
    EXPECT_TRUE(context.expired());
  }
  // Not a difference this time: both rounds together, and the whole process, may start one reaper.
  EXPECT_EQ(tarvicThreadStartCount("serverThreadReaper"), 1u);
}

TEST_F(ChannelProviderLocalRunTest, RegistrarsEnterCommandsThatTheShellRuns) {
  // Run twice to show that registering again leaves one entry for each command, as the count of 1
  // below checks.
  for (int i = 0; i < 2; ++i) {
    pvar_func_startChannelProviderLocalRegister();
    pvar_func_stopChannelProviderLocalRegister();
  }
  std::vector<std::string> names = dravshCommandNames();
  for (const char* command : {"startChannelProviderLocal", "stopChannelProviderLocal"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(std::count(names.begin(), names.end(), command), 1);
    std::string usage;
    ASSERT_TRUE(dravshCommandUsage(command, &usage));
    // A usage equal to the name means that the command takes no arguments.
    EXPECT_EQ(usage, command);
  }
  ASSERT_TRUE(dravshExecute("startChannelProviderLocal"));
  ASSERT_EQ(contexts->fakes.size(), 1u);
  ASSERT_TRUE(contexts->fakes[0]->serving.wait(waitLimit));
  CapturedStream output(STDOUT_FILENO);
  EXPECT_TRUE(dravshExecute("stopChannelProviderLocal"));
  EXPECT_EQ(output.finish(), "stopLantraServer\n");
  EXPECT_FALSE(serverThreadRunning());
}

// With a real server context: a client of the client provider "lantra" reaches, by channel
// name, the providers registered with the "local" provider.
class ChannelProviderLocalServeTest : public ChannelProviderLocalRunTest {
 protected:
  void SetUp() override {
    // The base has to run first, as it creates the contexts object that the next line changes.
    ChannelProviderLocalRunTest::SetUp();
    contexts->real = true;
    delegate = std::make_shared<rpctest::TestRpcProvider>("delegate");
    delegate->addService("localEcho", rpctest::echoService());
  }
  void TearDown() override {
    // The server is stopped before the delegate is destroyed, since it may still pass requests to
    // it until then.
    ChannelProviderLocalRunTest::TearDown();
    delegate->destroy();
  }

  // Starts the server and registers the delegate under two names.
  void startAndRegister() {
    startChannelProviderLocal(nullptr);
    ASSERT_EQ(contexts->watched.size(), 1u);
    // The server thread registers the "local" factory before it serves, so looking the provider up
    // without this wait could find nothing. A failed ASSERT leaves only this function, which is
    // why tests call it inside ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(contexts->watched[0]->serving.wait(waitLimit));
    std::shared_ptr<ChannelProviderLocal> provider = registeredLocalProvider();
    ASSERT_TRUE(provider);
    // The name given here is the channel name that clients ask for.
    provider->registerProvider("localEcho", delegate);
  }

  std::shared_ptr<rpctest::TestRpcProvider> delegate;
};

PVStructurePtr makeArgument(double value) {
  PVStructurePtr argument =
      tarvic::morvel::StructureBuilder().add("value", tarvic::morvel::pvDouble).create();
  argument->getSubFieldT<tarvic::morvel::PVDouble>("value")->put(value);
  return argument;
}

TEST_F(ChannelProviderLocalServeTest, ClientReachesADelegateThroughLantra) {
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  EZChannelRPCPtr client = std::make_shared<EZChannelRPC>("localEcho");
  ASSERT_TRUE(client->connect(waitLimit)) << client->getMessage();
  PVStructurePtr response = client->request(makeArgument(2.5), false);
  ASSERT_TRUE(response) << client->getMessage();
  // 2.5 is exact in binary, so the echoed value can be compared for equality.
  EXPECT_EQ(response->getSubFieldT<tarvic::morvel::PVDouble>("value")->get(), 2.5);
  EXPECT_EQ(delegate->record->createdChannels(), 1);
  client->destroy();

  // A name nobody registered is not found through the local provider.
  EZChannelRPCPtr stray = std::make_shared<EZChannelRPC>("notRegistered");
  // A short limit, because a name that is not found uses up the whole of it.
  EXPECT_FALSE(stray->connect(0.5));
  stray->destroy();
}

// Whatever a delegate's request object throws, its caller gets an error status naming it
// and the local server serves on.
TEST_F(ChannelProviderLocalServeTest, AServiceThatThrowsAnswersAnErrorAndTheServerServesOn) {
  rpctest::Service throwsStd;
  throwsStd.handler = [](const PVStructurePtr&, PVStructurePtr*) -> tarvic::morvel::Status {
    throw std::runtime_error("boom");
  };
  // An int is no std::exception and has no text, so it shows the other path, which answers
  // "unknown exception".
  rpctest::Service throws42;
  throws42.handler = [](const PVStructurePtr&, PVStructurePtr*) -> tarvic::morvel::Status {
    throw 42;
  };
  delegate->addService("localThrowsStd", throwsStd);
  delegate->addService("localThrows42", throws42);
  ASSERT_NO_FATAL_FAILURE(startAndRegister());
  // The services added above can be reached only once their names are registered here;
  // startAndRegister covers localEcho alone.
  std::shared_ptr<ChannelProviderLocal> provider = registeredLocalProvider();
  provider->registerProvider("localThrowsStd", delegate);
  provider->registerProvider("localThrows42", delegate);
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {{"localThrowsStd", "ERROR service failed: boom"},
               {"localThrows42", "ERROR service failed: unknown exception"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EZChannelRPCPtr client = std::make_shared<EZChannelRPC>(c.name);
    ASSERT_TRUE(client->connect(waitLimit)) << client->getMessage();
    EXPECT_FALSE(client->requestWithin(makeArgument(1.0), waitLimit));
    EXPECT_EQ(client->getMessage(), c.message);
    client->destroy();
    // A new client calls the echo service after each failure, which shows that the exception ended
    // neither the server nor its ability to take new channels.
    EZChannelRPCPtr echo = std::make_shared<EZChannelRPC>("localEcho");
    ASSERT_TRUE(echo->connect(waitLimit)) << echo->getMessage();
    EXPECT_TRUE(echo->requestWithin(makeArgument(2.0), waitLimit)) << echo->getMessage();
    echo->destroy();
  }
}

// Serving is deliberately not waited for, so the stop may reach the real context before, during or
// after its entry into serve.
TEST_F(ChannelProviderLocalServeTest, StopRightAfterStartReturns) {
  Clock::time_point start = Clock::now();
  startChannelProviderLocal(nullptr);
  EXPECT_EQ(stop(), "stopLantraServer\n");
  EXPECT_GE(secondsBetween(start, Clock::now()), 1.0);
  EXPECT_FALSE(serverThreadRunning());
}

TEST_F(ChannelProviderLocalServeTest, ProcessExitWithServerAndClientRunningIsClean) {
  // In this style the child starts the test program anew instead of carrying on from a fork of a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status tells which step failed: 2 for the connect, 3 for the request, 4 for a server
  // still up in the exit hook.
  EXPECT_EXIT(
      {
        // Exit hooks run in reverse order of registration, so this one runs after the
        // library's own: by then the server must have been stopped.
        tarvicAtExit(
            [](void*) {
              // _Exit ends the process at once with this status; calling exit again from inside an
              // exit hook is undefined. contexts is still there, because std::exit does not return
              // to the test and so TearDown never runs.
              if (serverThreadRunning() || !contexts->watched[0]->isShutdown())
                std::_Exit(4);
            },
            nullptr);
        startAndRegister();
        // Never released: the client is still connected when the process exits.
        static EZChannelRPCPtr* client =
            new EZChannelRPCPtr(std::make_shared<EZChannelRPC>("localEcho"));
        if (!(*client)->connect(waitLimit))
          std::_Exit(2);
        if (!(*client)->request(makeArgument(1.0), false))
          std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
