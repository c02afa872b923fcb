// Hosts in processes of their own, reached over loopback TCP by this process as a client:
// the dravsh host serving "pvService", a test host serving its own server context or the
// "local" provider's server. Each test's processes use a search port of their own, so that
// tests running side by side never find each other's hosts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../../../ezchannelRPC/rpcTestServer.h"
#include "cliCall.h"
#include "cliValues.h"
#include "ezchannelRPC.h"
#include "hostProcess.h"
#include "lantra/network.h"
#include "morvel/event.h"
#include "morvel/pvData.h"
#include "netWire.h"

namespace {

using namespace tarvic;
using lantra::EZChannelRPC;
using morvel::PVStructurePtr;
using nettest::HostProcess;
using tarvic::vendral::cli::CallResult;
typedef std::chrono::steady_clock Clock;

// The heart-beat of this process and its hosts, seconds: a silent peer is dead after three.
const double kHeartbeat = 1.0;

// The steady clock does not jump when the system time is set, so the time bounds in these tests
// stay meaningful.
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

PVStructurePtr pairs(const std::vector<std::string>& words) {
  return tarvic::vendral::cli::argumentFromPairs(words);
}

// One command a line, in this order: the libraries are loaded before the channel that serves their
// services is started.
const char* const kServing =
    "load libvendralExamples.so\nload libvendralTools.so\nstartPVServiceChannel";

class NetTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the ports and the heart-beat are set before
  // a host starts or this process searches. GarbageDatagramsLeaveTheSearchAnswering reads the
  // search port back from the environment.
  static void SetUpTestSuite() { nettest::useOwnPorts(kHeartbeat); }

  // The dravsh host serving the example services; returns its port.
  int startDravsh(HostProcess& host, const std::map<std::string, std::string>& settings = {}) {
    // The ASSERT macros need a function that returns void, so the helpers that return a port use
    // EXPECT. A host that fails to start marks the test failed, but the caller still runs on with
    // the port it got.
    EXPECT_TRUE(host.start(DRAVSH_PROGRAM, {}, settings));
    host.send(kServing);
    const int port = host.waitListening();
    EXPECT_GT(port, 0) << host.seen();
    return port;
  }

  // The test host serving PREFIXecho, PREFIXnever, PREFIXfail; returns its port.
  int startTestHost(HostProcess& host, const std::string& prefix, bool local = false,
                    const std::map<std::string, std::string>& settings = {}) {
    std::vector<std::string> args{prefix};
    if (local)
      args.push_back("local");
    EXPECT_TRUE(host.start(NET_TEST_HOST_PROGRAM, args, settings));
    // Waiting for the host to listen means that a test which goes on to search is not racing the
    // host's start.
    const int port = host.waitListening();
    EXPECT_GT(port, 0) << host.seen();
    return port;
  }

  static double valueOf(const PVStructurePtr& response) {
    // A missing response, or one without a scalar "value", gives -1. A failed call then shows up
    // as a wrong number in the comparison instead of a null dereference.
    auto value = response ? response->getSubField<morvel::PVScalar>("value") : nullptr;
    return value ? value->getAs<double>() : -1;
  }
};

TEST_F(NetTest, PvServiceAnswersAnotherProcess) {
  HostProcess host;
  startDravsh(host);
  CallResult sum = tarvic::vendral::cli::callService("sum", pairs({"a=1", "b=2"}), 20);
  ASSERT_EQ(sum.outcome, CallResult::answered) << sum.message << host.seen();
  EXPECT_EQ(valueOf(sum.response), 3);
  // Without b the service itself refuses, so the outcome is errorStatus with the service's own
  // message, not a search or connection failure.
  CallResult refused = tarvic::vendral::cli::callService("sum", pairs({"a=1"}), 20);
  EXPECT_EQ(refused.outcome, CallResult::errorStatus);
  EXPECT_NE(refused.message.find("missing numeric field b"), std::string::npos) << refused.message;
  // One EZChannelRPC, many requests over the same connection.
  auto client = std::make_shared<EZChannelRPC>("echo");
  ASSERT_TRUE(client->connect(20)) << client->getMessage();
  for (int i = 0; i < 20; ++i) {
    PVStructurePtr response = client->request(pairs({"count=" + std::to_string(i)}), false);
    ASSERT_TRUE(response) << client->getMessage();
  }
  client->destroy();
  EXPECT_TRUE(lantra::pingNetworkLoop(10));
  const lantra::NetworkCounters counters = lantra::getNetworkCounters();
  // The client is already destroyed here. The connection is expected to outlive the channel that
  // used it, so at least one is still counted as open.
  EXPECT_GE(counters.connectionsOpen, 1u);
  EXPECT_GT(counters.bytesIn, 0u);
  EXPECT_GT(counters.bytesOut, 0u);
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

TEST_F(NetTest, LocalProvidersServerAnswersAnotherProcess) {
  HostProcess host;
  startTestHost(host, "L", true);
  CallResult echo = tarvic::vendral::cli::callService("LlocalEcho", pairs({"x=2.5", "s=text"}), 20);
  ASSERT_EQ(echo.outcome, CallResult::answered) << echo.message << host.seen();
  // The text is compared whole, so the order of the fields and their types must survive the trip:
  // x comes back as a number and s as a string.
  EXPECT_EQ(tarvic::vendral::cli::toJson(echo.response), R"({"x":2.5,"s":"text"})");
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

TEST_F(NetTest, ANameServedInThisProcessIsNeverTakenFromAnotherHost) {
  HostProcess host;
  // The other host listens before the local service exists, so it has every chance to answer
  // first.
  startTestHost(host, "D");
  auto provider = std::make_shared<rpctest::TestRpcProvider>("netTestHere");
  rpctest::Service here;
  // This handler ignores its argument and says "here", while the other host's Decho would echo
  // "there". The answer therefore shows which of the two served the call.
  here.handler = [](const PVStructurePtr&, PVStructurePtr* response) {
    *response = pairs({"where=here"});
    return rpctest::Status::Ok;
  };
  provider->addService("Decho", here);
  auto factory = std::make_shared<lantra::ChannelBaseProviderFactory>(provider);
  factory->registerSelf();
  {
    rpctest::TestServer server("netTestHere");
    // Repeated because a single right answer could be luck in a race between the two servers.
    for (int i = 0; i < 10; ++i) {
      CallResult result = tarvic::vendral::cli::callService("Decho", pairs({"where=there"}), 20);
      ASSERT_EQ(result.outcome, CallResult::answered) << result.message;
      EXPECT_EQ(tarvic::vendral::cli::toJson(result.response), R"({"where":"here"})");
    }
  }
  factory->unregisterSelf();
}

TEST_F(NetTest, BoundedCallReturnsWhileAnInProcessServiceBlocks) {
  auto provider = std::make_shared<rpctest::TestRpcProvider>("netTestBlock");
  // The service blocks until the test lets it go (or for 4 s at most), then says it ended.
  auto release = std::make_shared<morvel::Event>();
  // Both events are shared pointers that the handler copies, so they live as long as the handler
  // does, even if the test body has left its scope.
  auto ended = std::make_shared<morvel::Event>();
  rpctest::Service blocking;
  blocking.handler = [release, ended](const PVStructurePtr& argument, PVStructurePtr* response) {
    release->wait(4);
    *response = morvel::deepCopy(argument);
    ended->signal();
    return rpctest::Status::Ok;
  };
  provider->addService("Zblock", blocking);
  auto factory = std::make_shared<lantra::ChannelBaseProviderFactory>(provider);
  factory->registerSelf();
  {
    rpctest::TestServer server("netTestBlock");
    const Clock::time_point start = Clock::now();
    CallResult result = tarvic::vendral::cli::callService("Zblock", pairs({"a=1"}), 0.5);
    const double seconds = since(start);
    EXPECT_EQ(result.outcome, CallResult::timedOut) << result.message;
    EXPECT_NE(result.message.find("within 0.5 s"), std::string::npos) << result.message;
    EXPECT_GE(seconds, 0.5);
    // The handler holds on for up to 4 s. A call that waited for it would take at least that long,
    // so ending between 0.5 and 3.5 s shows that the call's own time-out ended it.
    EXPECT_LT(seconds, 3.5);
    // The blocked request ends before the server goes.
    release->signal();
    // The wait keeps the test server alive until the handler has finished. Without it the server
    // could be destroyed while its service is still running.
    EXPECT_TRUE(ended->wait(30));
  }
  factory->unregisterSelf();
}

TEST_F(NetTest, TwoHostsOnOneMachineAreBothFoundByName) {
  // Both hosts share this test process's search port, so each search reaches a machine with two
  // hosts on it, and the name has to pick the right one.
  HostProcess first, second;
  const int firstPort = startDravsh(first);
  const int secondPort = startTestHost(second, "B");
  ASSERT_NE(firstPort, secondPort);
  EXPECT_EQ(lantra::findRemote("sum", 20), "127.0.0.1:" + std::to_string(firstPort));
  EXPECT_EQ(lantra::findRemote("Becho", 20), "127.0.0.1:" + std::to_string(secondPort));
  // A name that nobody serves gives an empty string once the time is up, not an error.
  EXPECT_EQ(lantra::findRemote("nothing", 0.3), "");
  EXPECT_EQ(tarvic::vendral::cli::callService("Becho", pairs({"a=1"}), 20).outcome,
            CallResult::answered);
  EXPECT_EQ(tarvic::vendral::cli::callService("sum", pairs({"a=1", "b=1"}), 20).outcome,
            CallResult::answered);
}

TEST_F(NetTest, StoppedPvServiceIsNotFoundAnewWhileOpenChannelsWork) {
  HostProcess host;
  startDravsh(host);
  auto client = std::make_shared<EZChannelRPC>("sum");
  ASSERT_TRUE(client->connect(20)) << client->getMessage();
  ASSERT_TRUE(client->request(pairs({"a=1", "b=2"}), false));
  // The rpcCall serves as a marker. The host takes its commands in order, so output about
  // "nothing" shows that the stop before it has been carried out.
  host.send("stopPVServiceChannel\nrpcCall -t 0.5 nothing");
  ASSERT_NE(host.waitFor("nothing", 20), "") << host.seen();
  EXPECT_EQ(tarvic::vendral::cli::callService("sum", pairs({"a=1", "b=2"}), 1).outcome,
            CallResult::notFound);
  // The channel opened before the stop still has its request object on the host, so 2 + 2 is
  // answered without a new search.
  PVStructurePtr response = client->request(pairs({"a=2", "b=2"}), false);
  EXPECT_EQ(valueOf(response), 4) << client->getMessage();
  host.send("startPVServiceChannel");
  CallResult again = tarvic::vendral::cli::callService("sum", pairs({"a=1", "b=2"}), 20);
  EXPECT_EQ(again.outcome, CallResult::answered) << again.message;
  client->destroy();
}

TEST_F(NetTest, HostKilledMidRequestWakesItsClientAtOnce) {
  HostProcess host;
  startTestHost(host, "K");
  auto call = std::async(std::launch::async, [] {
    // The service gives no answer and the call would wait 60 s, so the lost connection is what can
    // end it within the 30 s allowed below.
    return tarvic::vendral::cli::callService("Knever", pairs({"a=1"}), 60);
  });
  // The request is on its way once the host has made the request object; give it time.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  const Clock::time_point killed = Clock::now();
  host.kill(SIGKILL);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const double seconds = since(killed);
  CallResult result = call.get();
  EXPECT_EQ(result.outcome, CallResult::connectionLost) << result.message;
  // Well before the heart-beat time-out: the closed connection itself woke the client.
  EXPECT_LT(seconds, 3 * kHeartbeat) << result.message;
}

// A stopped process keeps its sockets open and its kernel still accepts data, so no close reaches
// the client. Missing heart-beats are the sign left that the host is gone, unlike in the killed
// host's test.
TEST_F(NetTest, FrozenHostIsFoundDeadWithinTheHeartbeatTimeOut) {
  HostProcess host;
  startTestHost(host, "F");
  auto client = std::make_shared<EZChannelRPC>("Fecho");
  ASSERT_TRUE(client->connect(20)) << client->getMessage();
  ASSERT_TRUE(client->request(pairs({"a=1"}), false)) << client->getMessage();
  host.kill(SIGSTOP);
  const Clock::time_point stopped = Clock::now();
  auto request =
      std::async(std::launch::async, [client] { return client->request(pairs({"a=2"}), false); });
  // The wait is bounded at 3 * 1 + 20 = 23 s, so a request that is not woken fails the test
  // instead of hanging it.
  const bool ended = request.wait_for(std::chrono::duration<double>(3 * kHeartbeat + 20)) ==
                     std::future_status::ready;
  const double seconds = since(stopped);
  host.kill(SIGKILL);  // wakes the request in any case, so that the thread can end
  ASSERT_TRUE(ended);
  EXPECT_FALSE(request.get());
  // The message says why the request ended: a silent peer, or something the test did not mean.
  EXPECT_GE(seconds, 1.5 * kHeartbeat) << client->getMessage();
  // The silence counts from the last bytes heard, which may be older than the stop, so the request
  // can end somewhat before 3 s. The lower bound of 1.5 s rules out an immediate failure, and the
  // upper one of 8 s leaves room for a slow machine.
  EXPECT_LE(seconds, 3 * kHeartbeat + 5);
  client->destroy();
}

// An EZChannelRPC that signals each time its request object is made, as after a reconnection,
// when the channel makes it anew on the new host.
class WatchedClient : public EZChannelRPC {
 public:
  explicit WatchedClient(const std::string& name) : EZChannelRPC(name) {}
  void channelRPCConnect(const morvel::Status& status,
                         const lantra::ChannelRPCPtr& channelRPC) override {
    // The base class goes first, so whoever wakes on the signal finds the client already holding
    // its new request object.
    EZChannelRPC::channelRPCConnect(status, channelRPC);
    if (status.isOK())
      requestObjectMade.signal();
  }
  morvel::Event requestObjectMade;
};

TEST_F(NetTest, RestartedHostIsFoundAgainBySameClient) {
  // Both hosts are given the same port, so the second one takes the place of the first at the same
  // address.
  const std::string port = std::to_string(nettest::freePort());
  HostProcess host;
  startTestHost(host, "R", false, {{"LANTRA_SERVER_PORT", port}});
  auto client = std::make_shared<WatchedClient>("Recho");
  ASSERT_TRUE(client->connect(20)) << client->getMessage();
  ASSERT_TRUE(client->request(pairs({"a=1"}), false)) << client->getMessage();
  // Takes back the signal left by the first connection. Otherwise the wait below would return at
  // once on that old signal, before the new host had been found.
  client->requestObjectMade.tryWait();
  host.kill(SIGKILL);
  HostProcess again;
  startTestHost(again, "R", false, {{"LANTRA_SERVER_PORT", port}});
  // The same channel finds the new host by itself and makes its request object there; then
  // the same client is answered.
  ASSERT_TRUE(client->requestObjectMade.wait(20)) << client->getMessage();
  EXPECT_TRUE(client->request(pairs({"a=2"}), false)) << client->getMessage();
  client->destroy();
}

// A raw connection to a host, speaking the wire by hand.
class RawPeer {
 public:
  explicit RawPeer(int port) : fd_(nettest::connectLoopback(port)) {}
  ~RawPeer() {
    if (fd_ >= 0)
      close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::vector<std::uint8_t>& bytes) {
    // A host may close while it is still being written to. MSG_NOSIGNAL turns the SIGPIPE that
    // would end this test process into an error, and readAll then reports the connection as
    // closed.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
      closedEarly_ = true;
  }
  // Reads frames until the host closes, or what they said contains until (when given), or
  // seconds pass; returns what they said, and whether the connection was closed.
  std::string readAll(double seconds, bool* closed, const std::string& until = "") {
    std::string said;
    std::vector<std::uint8_t> bytes;
    const Clock::time_point start = Clock::now();
    *closed = closedEarly_;
    while (!*closed && since(start) < seconds) {
      if (!until.empty() && said.find(until) != std::string::npos)
        break;
      pollfd fd{fd_, POLLIN, 0};
      // Waiting in steps of 50 ms lets the loop look at the deadline again even when the host
      // sends nothing.
      if (poll(&fd, 1, 50) <= 0)
        continue;
      std::uint8_t buffer[65536];
      ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative count an error such as a reset. Both mean that the
      // host has ended the connection.
      if (count <= 0) {
        *closed = true;
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + count);
      // TCP keeps no frame boundaries: one read may bring several frames or part of one. Whole
      // frames are taken off the front, and the rest waits for the next read.
      while (bytes.size() >= lantra::wire::kHeaderBytes) {
        // The first four bytes are the frame's size, lowest byte first, with the header included:
        // 16, 1, 0, 0 is 16 + 256 = 272 bytes.
        const std::size_t size = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24;
        // A size smaller than the header is not taken as a frame. A size of 0 would erase nothing
        // below and keep this loop running forever.
        if (bytes.size() < size || size < lantra::wire::kHeaderBytes)
          break;
        try {
          lantra::wire::Frame frame =
              lantra::wire::decodeFrame(bytes.data(), size, lantra::wire::Limits());
          // Error and message frames are the ones written down. Others, such as the host's hello
          // and heart-beats, are read and passed over, so they do not disturb a search for a
          // refusal's text.
          if (frame.kind == lantra::wire::error)
            said += "error: " + frame.errorText + "\n";
          if (frame.kind == lantra::wire::message)
            said += "message " + std::to_string(frame.message.kind) + ": " +
                    frame.message.status.getMessage() + "\n";
        } catch (const std::exception& e) {
          said += std::string("undecodable: ") + e.what() + "\n";
        }
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
      }
    }
    return said;
  }

 private:
  const int fd_;
  bool closedEarly_ = false;
};

std::vector<std::uint8_t> helloFrame() {
  lantra::wire::Hello hello;
  // The raw peer sends no heart-beats of its own. It announces a long interval of 60 s, but the
  // host still judges its silence by the host's own setting, as
  // HostDropsASilentClientAfterItsHeartbeatTimeOut checks.
  hello.heartbeatMs = 60000;
  hello.software = "raw test peer";
  return lantra::wire::encodeHello(hello);
}

// Joins frames into one run of bytes, so a hello and the bad frame after it go out in a single
// send.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                    const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(NetTest, BadInputIsRefusedAndEveryOtherClientServed) {
  HostProcess host;
  // The short frame time-out is for the last case, where a frame is begun and not finished. That
  // case has to close well within the 10 s that readAll is given.
  const int port = startTestHost(host, "X", false, {{"LANTRA_FRAME_TIMEOUT_S", "0.5"}});
  ASSERT_EQ(tarvic::vendral::cli::callService("Xecho", pairs({"a=1"}), 20).outcome,
            CallResult::answered);
  // A request for a request object that does not exist, and one whose data is nested too
  // deeply: the host answers both, as far as it can tell who asked.
  morvel::StructureBuilder deep;
  // The loop runs for i from 1 to 69, so v lies under 69 nested structures. The second loop closes
  // the same number.
  for (int i = 1; i < 70; ++i)
    deep.addNested("n");
  deep.add("v", morvel::pvInt);
  for (int i = 1; i < 70; ++i)
    deep.endNested();
  lantra::Message deepRequest(lantra::Message::request);
  deepRequest.from = 5;
  deepRequest.channelId = 1;
  deepRequest.requestId = 2;
  deepRequest.data = deep.create();
  // A well-formed message. What makes it fail is the server context 123456 it is sent to, which
  // the host does not have.
  lantra::Message toNobody(lantra::Message::createChannel);
  toNobody.from = 5;
  toNobody.channelId = 1;
  toNobody.name = "Xecho";
  std::vector<std::uint8_t> half = helloFrame() + lantra::wire::encodeHeartbeat();
  std::vector<std::uint8_t> partial = lantra::wire::encodeSearch({1, "Xecho"});
  // The header still promises the full size, so the host is left waiting for three bytes that do
  // not come.
  partial.resize(partial.size() - 3);
  std::vector<std::uint8_t> badVersion = helloFrame();
  // Byte 4 of the header is the protocol version and byte 5, changed below, is the frame kind.
  badVersion[4] = 9;
  std::vector<std::uint8_t> unknownKind = lantra::wire::encodeHeartbeat();
  unknownKind[5] = 99;
  std::vector<std::uint8_t> oversized = lantra::wire::encodeHeartbeat();
  // Byte 3 is the highest byte of the size, so the frame now claims at least 0x7f000000 bytes,
  // about 2.1 billion. The host has to refuse on the header alone, as the rest is not sent.
  oversized[3] = 0x7f;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool closes;
    const char* says;
  };
  // The third field says whether the host has to close. Input that breaks the framing or the
  // opening hello ends the connection, while a frame that can be skipped whole gets an answer and
  // the connection stays open. The garbage row has a huge size too, 0x41414141, yet the version is
  // the complaint expected.
  const std::vector<Case> cases = {
      {"garbage", std::vector<std::uint8_t>(64, 0x41), true, "unsupported protocol version"},
      {"no hello first", lantra::wire::encodeHeartbeat(), true, "not a hello"},
      {"unknown version", badVersion, true, "unsupported protocol version 9"},
      {"oversized frame", helloFrame() + oversized, true, "LANTRA_MAX_FRAME_BYTES"},
      {"unknown frame kind", helloFrame() + unknownKind, false, "unknown frame kind 99"},
      {"unknown server context",
       helloFrame() + lantra::wire::encodeMessage(123456, toNobody, 1 << 20), false,
       "no server context 123456"},
      {"too deep a structure", helloFrame() + lantra::wire::encodeMessage(1, deepRequest, 1 << 24),
       false, "LANTRA_MAX_NESTING"},
      {"half a frame then silence", half + partial, true, ""},
  };
  for (const Case& c : cases) {
    RawPeer peer(port);
    ASSERT_TRUE(peer.connected());
    peer.send(c.bytes);
    bool closed = false;
    // Closing cases read to the close; the others until the answer, then a little more.
    std::string said = peer.readAll(10, &closed, c.closes ? "" : c.says);
    // The answer has been seen by now. Reading on for 0.2 s catches a host that answers and then
    // closes when it should have kept the connection.
    if (!c.closes)
      said += peer.readAll(0.2, &closed);
    EXPECT_EQ(closed, c.closes) << c.what << ": " << said;
    // The half-frame case has an empty text, which is found in any string, so for that row the
    // close above is the real check.
    EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
    // Every other client is served as before.
    CallResult echo = tarvic::vendral::cli::callService("Xecho", pairs({"a=1"}), 20);
    EXPECT_EQ(echo.outcome, CallResult::answered) << c.what << ": " << echo.message;
  }
  EXPECT_EQ(host.finish(), 0) << host.seen();
  // One line per refusal in the host's log.
  EXPECT_NE(host.seen().find("lantra: "), std::string::npos) << host.seen();
}

TEST_F(NetTest, HostDropsASilentClientAfterItsHeartbeatTimeOut) {
  HostProcess host;
  // At 0.3 s a beat the host gives up after about 0.9 s of silence. The bounds below accept 0.6 to
  // 5.9 s: not at once, but also not after the 60 s interval that the hello announces.
  const int port = startTestHost(host, "S", false, {{"LANTRA_HEARTBEAT_S", "0.3"}});
  RawPeer peer(port);
  peer.send(helloFrame());
  const Clock::time_point start = Clock::now();
  bool closed = false;
  peer.readAll(20, &closed);
  const double seconds = since(start);
  EXPECT_TRUE(closed);
  EXPECT_GE(seconds, 0.6);
  EXPECT_LE(seconds, 3 * 0.3 + 5);
  EXPECT_EQ(host.finish(), 0) << host.seen();
  EXPECT_NE(host.seen().find("peer silent for"), std::string::npos) << host.seen();
}

TEST_F(NetTest, TooManyConnectionsRefusesOnlyTheOneOverTheLimit) {
  HostProcess host;
  const int port = startTestHost(host, "C", false, {{"LANTRA_MAX_CONNECTIONS", "2"}});
  RawPeer first(port);
  first.send(helloFrame());
  bool closed = false;
  // Reading for a moment shows that the host has taken this connection and kept it. It stays open
  // to the end of the test and holds the first of the two places.
  first.readAll(0.2, &closed);
  ASSERT_FALSE(closed);
  // The client's own connection is the second; a third is refused with the setting named.
  ASSERT_EQ(tarvic::vendral::cli::callService("Cecho", pairs({"a=1"}), 20).outcome,
            CallResult::answered);
  // The connection used by callService stays open after the call returns, so both places are
  // taken. The first peer sends nothing after its hello, so this point must be reached before the
  // host's 3 s of silence run out and free its place.
  RawPeer third(port);
  third.send(helloFrame());
  const std::string said = third.readAll(10, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(said.find("LANTRA_MAX_CONNECTIONS"), std::string::npos) << said;
  // Served over the connection that already exists, so being at the limit does not hurt clients
  // that are already in.
  EXPECT_EQ(tarvic::vendral::cli::callService("Cecho", pairs({"a=2"}), 20).outcome,
            CallResult::answered);
  EXPECT_EQ(host.finish(), 0) << host.seen();
  EXPECT_NE(host.seen().find("lantra: refused a connection from"), std::string::npos)
      << host.seen();
}

TEST_F(NetTest, PendingRequestLimitRefusesOnePastItAndFreesWhatClientsGiveUp) {
  HostProcess host;
  startTestHost(host, "M", false, {{"LANTRA_MAX_PENDING_REQUESTS", "2"}});
  // An answered request must not stay in the count. If this one did, the second of the two below
  // would already be over the limit.
  ASSERT_EQ(tarvic::vendral::cli::callService("Mecho", pairs({"a=1"}), 20).outcome,
            CallResult::answered);
  // Two requests that are never answered, sent on this process's one connection to the host
  // before the third: the host sees them first.
  std::vector<std::shared_ptr<EZChannelRPC>> never;
  for (int i = 0; i < 2; ++i) {
    never.push_back(std::make_shared<EZChannelRPC>("Mnever"));
    ASSERT_TRUE(never.back()->connect(20)) << never.back()->getMessage();
    // Sent without waiting for an answer, so both requests are pending on the host at the same
    // time and fill the limit of 2.
    never.back()->issueRequest(pairs({"a=1"}), false);
  }
  CallResult third = tarvic::vendral::cli::callService("Mecho", pairs({"a=1"}), 20);
  EXPECT_EQ(third.outcome, CallResult::errorStatus) << third.message;
  EXPECT_NE(third.message.find("LANTRA_MAX_PENDING_REQUESTS=2"), std::string::npos)
      << third.message;
  for (const auto& client : never) {
    // The time-out ends the wait on the client's side. It is destroy() below that lets the host
    // forget the request.
    EXPECT_FALSE(client->waitRequest(0.5));
    EXPECT_NE(client->getMessage().find("timed out"), std::string::npos) << client->getMessage();
    client->destroy();
  }
  // The clients that gave up destroyed their channels: their requests no longer count.
  CallResult after = tarvic::vendral::cli::callService("Mecho", pairs({"a=1"}), 20);
  EXPECT_EQ(after.outcome, CallResult::answered) << after.message;
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

TEST_F(NetTest, ConfiguredPortInUseIsOneClearLineAndTheHostServesInProcess) {
  HostProcess first, second;
  const int port = startTestHost(first, "P");
  ASSERT_GT(port, 0);
  // Started by hand because startDravsh expects a port, and this host cannot get one.
  ASSERT_TRUE(second.start(DRAVSH_PROGRAM, {}, {{"LANTRA_SERVER_PORT", std::to_string(port)}}));
  second.send(kServing);
  const std::string line = second.waitFor("lantra:", 30);
  EXPECT_NE(line.find("cannot listen on 127.0.0.1:" + std::to_string(port) +
                      " (LANTRA_SERVER_PORT=" + std::to_string(port) + ")"),
            std::string::npos)
      << second.seen();
  // The call is made inside the host's own process, so it needs no port. The sum 23 does not occur
  // in the command, so an echo of the command could not be taken for the answer.
  second.send("rpcCall sum a=20 b=3");
  EXPECT_NE(second.waitFor("23", 30), "") << second.seen();
  EXPECT_EQ(second.finish(), 0) << second.seen();
}

TEST_F(NetTest, GarbageDatagramsLeaveTheSearchAnswering) {
  HostProcess host;
  startTestHost(host, "G");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The hosts listen for searches on the port named by LANTRA_SEARCH_PORT, which must be set by
  // now, as getenv gives null for a variable that is missing.
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(getenv("LANTRA_SEARCH_PORT"))));
  lantra::wire::SearchDatagram search{1, 2, "Gecho"};
  std::vector<std::uint8_t> truncated = lantra::wire::encodeSearchDatagram(search);
  // The name's size still says 5 bytes for "Gecho", but 4 are left.
  truncated.resize(truncated.size() - 1);
  std::vector<std::uint8_t> oversizedName = lantra::wire::encodeSearchDatagram(search);
  oversizedName[18] = 0xff;  // the name's size
  // The empty first row is sent as a datagram of zero bytes, which UDP allows and which the
  // receiver has to tell apart from the end of a stream.
  const std::vector<std::vector<std::uint8_t>> datagrams = {
      {}, {1, 2, 3}, std::vector<std::uint8_t>(1400, 0xff), truncated, oversizedName};
  for (const auto& datagram : datagrams) {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
  }
  close(fd);
  // UDP gives no sign of how the bad datagrams were received, so the check is that a proper search
  // sent after them still finds the host.
  EXPECT_NE(lantra::findRemote("Gecho", 20), "");
}

}  // namespace
