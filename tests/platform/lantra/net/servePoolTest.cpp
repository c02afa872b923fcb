// A host in this process with LANTRA_SERVER_THREADS=2, whose requests run on the thread that
// read them: spoken to over loopback TCP by raw peers that write the wire by hand. Requests
// of one request object keep their order and never overlap while several connections send;
// a request object destroyed while its request runs in place leaves the host serving; and
// requests served in place count against the pending limit until answered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channelTestSupport.h"
#include "hostProcess.h"
#include "lantra/network.h"
#include "netWire.h"
#include "transport.h"

namespace {

using namespace tarvic;
using namespace tarvic::lantra;
using lantra::test::argumentValue;
using lantra::test::EchoFactory;
using lantra::test::EchoProvider;
using lantra::test::kWait;
using lantra::test::makeArgument;
using lantra::test::ServerRunner;
using lantra::test::threadName;
typedef std::chrono::steady_clock Clock;
typedef std::vector<std::uint8_t> Bytes;

const Address kClient = 91;
const int kMaxPending = 8;

// Requests whose value is "hold" wait until the gate opens.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = false;
  }
  void pass() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++waiting_;
    cond_.notify_all();
    cond_.wait(guard, [this] { return open_; });
    --waiting_;
  }
  // Waits up to seconds until count requests wait at the gate.
  bool waitFor(int count, double seconds) {
    std::unique_lock<std::mutex> guard(mutex_);
    return cond_.wait_for(guard, std::chrono::duration<double>(seconds),
                          [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = true;
  int waiting_ = 0;
};

// What the request objects saw, over all of them.
struct Seen {
  Gate gate;
  std::atomic<int> overlaps{0};
  std::atomic<int> destroyed{0};
  morvel::Event destroyedEvent;
  std::mutex mutex;
  std::set<std::string> threads;  // guarded by mutex
};

// Answers its argument, after the gate for "hold"; counts a request that starts while another
// of the same request object runs.
class PoolRPC : public ChannelRPC {
 public:
  PoolRPC(const std::shared_ptr<Seen>& seen, const ChannelRPCRequester::shared_pointer& requester)
      : seen_(seen), requester_(requester) {}
  void request(const PVStructurePtr& argument, bool) override {
    if (inside_.exchange(true))
      ++seen_->overlaps;
    {
      std::lock_guard<std::mutex> guard(seen_->mutex);
      seen_->threads.insert(threadName());
    }
    if (argumentValue(argument) == "hold")
      seen_->gate.pass();
    inside_ = false;
    requester_->requestDone(Status::Ok, argument);
  }
  void destroy() override {
    ++seen_->destroyed;
    seen_->destroyedEvent.signal();
  }
  void lock() override {}
  void unlock() override {}
  String getRequesterName() override { return "poolRPC"; }
  void message(const String&, MessageType) override {}

 private:
  const std::shared_ptr<Seen> seen_;
  const ChannelRPCRequester::shared_pointer requester_;
  std::atomic<bool> inside_{false};
};

class PoolChannel : public lantra::test::EchoChannel {
 public:
  PoolChannel(const std::shared_ptr<EchoProvider>& provider, const String& name,
              const ChannelRequester::shared_pointer& requester, const std::shared_ptr<Seen>& seen)
      : EchoChannel(provider, name, requester), seen_(seen) {}
  ChannelRPC::shared_pointer createChannelRPC(const ChannelRPCRequester::shared_pointer& requester,
                                              const PVStructurePtr&) override {
    auto rpc = std::make_shared<PoolRPC>(seen_, requester);
    requester->channelRPCConnect(Status::Ok, rpc);
    return rpc;
  }

 private:
  const std::shared_ptr<Seen> seen_;
};

class PoolProvider : public EchoProvider {
 public:
  PoolProvider() : EchoProvider("servePoolTest", {"Ppool"}) {}
  Channel::shared_pointer createChannel(const String& channelName,
                                        const ChannelRequester::shared_pointer& requester,
                                        short) override {
    if (channelName != "Ppool")
      return nullptr;
    auto channel = std::make_shared<PoolChannel>(
        std::static_pointer_cast<EchoProvider>(shared_from_this()), channelName, requester, seen);
    requester->channelCreated(Status::Ok, channel);
    return channel;
  }
  const std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

struct Answer {
  Message::Kind kind;
  std::uint32_t channelId;
  std::uint32_t requestId;
  bool ok;
  std::string text;  // the value echoed, or the status's message
};

// A raw TCP connection to the host, as one client context (kClient) of its own.
class RawPeer {
 public:
  RawPeer(int port, Address server)
      : server_(server), fd_(nettest::connectLoopback(port, 0, true)) {
    wire::Hello hello;
    hello.heartbeatMs = 60000;
    hello.software = "serve pool test peer";
    queue_ = wire::encodeHello(hello);
  }
  ~RawPeer() {
    if (fd_ >= 0)
      close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  bool connected() const { return fd_ >= 0; }

  // Frames are queued, then sent in one write by send().
  RawPeer& add(Message::Kind kind, std::uint32_t channelId, std::uint32_t requestId = 0,
               const std::string& value = std::string()) {
    Message message(kind);
    message.from = kClient;
    message.channelId = channelId;
    message.requestId = requestId;
    if (kind == Message::createChannel)
      message.name = "Ppool";
    if (kind == Message::request)
      message.data = makeArgument(value);
    Bytes frame = wire::encodeMessage(server_, message, 1 << 20);
    queue_.insert(queue_.end(), frame.begin(), frame.end());
    return *this;
  }
  void send() {
    nettest::sendAll(fd_, queue_);
    queue_.clear();
  }
  // Reads until count answers have come, the host closes, or seconds pass.
  std::vector<Answer> answers(std::size_t count, double seconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    while (answers_.size() < count && !closed_ && Clock::now() < deadline)
      readFor(50);
    std::vector<Answer> result;
    result.swap(answers_);
    return result;
  }

 private:
  void readFor(int milliseconds) {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, milliseconds) <= 0)
      return;
    std::uint8_t buffer[65536];
    const ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) {
      closed_ = true;
      return;
    }
    bytes_.insert(bytes_.end(), buffer, buffer + count);
    while (bytes_.size() >= wire::kHeaderBytes) {
      const std::size_t size = wire::frameSize(bytes_.data(), wire::Limits());
      if (bytes_.size() < size)
        break;
      const wire::Frame frame = wire::decodeFrame(bytes_.data(), size, wire::Limits());
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size));
      if (frame.kind != wire::message)
        continue;
      const Message& message = frame.message;
      answers_.push_back(
          {message.kind, message.channelId, message.requestId, message.status.isOK(),
           message.status.isOK() ? argumentValue(message.data) : message.status.getMessage()});
    }
  }

  const Address server_;
  const int fd_;
  bool closed_ = false;
  Bytes queue_;
  Bytes bytes_;
  std::vector<Answer> answers_;
};

class ServePoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nettest::useOwnPorts(20.0);
    setenv("LANTRA_SERVER_THREADS", "2", 1);
    setenv("LANTRA_MAX_PENDING_REQUESTS", std::to_string(kMaxPending).c_str(), 1);
  }
  void SetUp() override {
    provider_ = std::make_shared<PoolProvider>();
    factory_ = std::make_shared<EchoFactory>(provider_);
    registerChannelProviderFactory(factory_);
    server_.reset(new ServerRunner("servePoolTest"));
    const std::vector<Address> servers = Hub::get().servers();
    ASSERT_EQ(servers.size(), 1u);
    serverId_ = servers.front();
    const Clock::time_point start = Clock::now();
    while (getListenAddress().port == 0 && Clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port_ = getListenAddress().port;
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    provider_->seen->gate.open();
    server_.reset();
    unregisterChannelProviderFactory(factory_);
  }

  // A peer with channel 1 and request objects 2, 3, ... count + 1 on it, all connected.
  std::unique_ptr<RawPeer> openPeer(int count) {
    std::unique_ptr<RawPeer> peer(new RawPeer(port_, serverId_));
    EXPECT_TRUE(peer->connected());
    peer->add(Message::createChannel, 1);
    for (int i = 0; i < count; ++i)
      peer->add(Message::createRPC, 1, static_cast<std::uint32_t>(2 + i));
    peer->send();
    const std::vector<Answer> opened = peer->answers(static_cast<std::size_t>(count) + 1, kWait);
    EXPECT_EQ(opened.size(), static_cast<std::size_t>(count) + 1);
    for (const Answer& answer : opened)
      EXPECT_TRUE(answer.ok) << answer.text;
    return peer;
  }

  std::shared_ptr<PoolProvider> provider_;
  std::shared_ptr<EchoFactory> factory_;
  std::unique_ptr<ServerRunner> server_;
  Address serverId_ = 0;
  int port_ = 0;
};

// Each of several connections pipelines requests for two request objects, interleaved, in
// rounds up to the pending limit: every request object hears its answers in the order it was
// sent them, one request at a time.
TEST_F(ServePoolTest, RequestsOfOneRequestObjectAnswerInOrderWhileSeveralConnectionsSend) {
  const int kPeers = 4;
  const int kRounds = 25;
  const int kPerObject = kMaxPending / 2;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i)
    peers.push_back(openPeer(2));
  std::vector<std::vector<std::string>> wrong(kPeers);
  std::vector<std::thread> senders;
  for (int p = 0; p < kPeers; ++p) {
    senders.emplace_back([&, p] {
      RawPeer& peer = *peers[p];
      std::map<std::uint32_t, int> next{{2, 0}, {3, 0}};
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerObject; ++i) {
          const int n = round * kPerObject + i;
          peer.add(Message::request, 1, 2, std::to_string(n));
          peer.add(Message::request, 1, 3, std::to_string(n));
        }
        peer.send();
        const std::vector<Answer> got = peer.answers(2 * kPerObject, kWait);
        if (got.size() != static_cast<std::size_t>(2 * kPerObject))
          wrong[p].push_back("round " + std::to_string(round) + ": " + std::to_string(got.size()) +
                             " answers");
        for (const Answer& answer : got) {
          const std::string expected = std::to_string(next[answer.requestId]++);
          if (answer.kind != Message::response || !answer.ok || answer.text != expected)
            wrong[p].push_back("request object " + std::to_string(answer.requestId) + ": " +
                               answer.text + " where " + expected + " was due");
        }
      }
    });
  }
  for (std::thread& sender : senders)
    sender.join();
  for (int p = 0; p < kPeers; ++p)
    EXPECT_TRUE(wrong[p].empty()) << "peer " << p << ": " << wrong[p].front();
  EXPECT_EQ(provider_->seen->overlaps.load(), 0);
  // The first request the host read ran on the thread that read it: the network's loop
  // thread, which serves nothing but what it read itself.
  std::lock_guard<std::mutex> guard(provider_->seen->mutex);
  EXPECT_EQ(provider_->seen->threads.count("lantraNet"), 1u);
}

// Destroying a request object, and then its channel, while its request runs in place: the
// host goes on serving the connection, and what the destroyed object held is no longer
// counted against the pending limit.
TEST_F(ServePoolTest, ARequestObjectDestroyedWhileItsRequestRunsInPlaceLeavesTheHostServing) {
  std::unique_ptr<RawPeer> peer = openPeer(1);
  Seen& seen = *provider_->seen;
  seen.gate.close();
  peer->add(Message::request, 1, 2, "hold").send();
  ASSERT_TRUE(seen.gate.waitFor(1, kWait));
  peer->add(Message::destroyRequest, 1, 2).send();
  ASSERT_TRUE(seen.destroyedEvent.wait(kWait));
  seen.gate.open();
  // The answer of the destroyed object may come or not; what follows must be served.
  peer->add(Message::destroyChannel, 1)
      .add(Message::createChannel, 4)
      .add(Message::createRPC, 4, 5);
  for (int i = 0; i < kMaxPending; ++i)
    peer->add(Message::request, 4, 5, std::to_string(i));
  peer->send();
  std::vector<Answer> answers;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (answers.size() < kMaxPending && Clock::now() < deadline)
    for (const Answer& answer : peer->answers(1, 1))
      if (answer.kind == Message::response && answer.channelId == 4)
        answers.push_back(answer);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kMaxPending));
  for (int i = 0; i < kMaxPending; ++i) {
    EXPECT_TRUE(answers[i].ok) << answers[i].text;
    EXPECT_EQ(answers[i].text, std::to_string(i));
  }
  EXPECT_EQ(seen.overlaps.load(), 0);
}

// With both serving threads held and the rest of the limit waiting, the next request is
// refused at once; once the gate opens every waiting request is answered and the limit is
// free again.
TEST_F(ServePoolTest, RequestsServedInPlaceCountAgainstThePendingLimitUntilAnswered) {
  std::unique_ptr<RawPeer> peer = openPeer(kMaxPending + 1);
  Seen& seen = *provider_->seen;
  seen.gate.close();
  for (int i = 0; i < kMaxPending; ++i)
    peer->add(Message::request, 1, static_cast<std::uint32_t>(2 + i), "hold");
  peer->send();
  ASSERT_TRUE(seen.gate.waitFor(2, kWait));
  peer->add(Message::request, 1, static_cast<std::uint32_t>(2 + kMaxPending), "past").send();
  std::vector<Answer> refused = peer->answers(1, kWait);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].requestId, static_cast<std::uint32_t>(2 + kMaxPending));
  EXPECT_FALSE(refused[0].ok);
  EXPECT_EQ(refused[0].text,
            "too many pending requests on one connection (LANTRA_MAX_PENDING_REQUESTS=" +
                std::to_string(kMaxPending) + ")");
  seen.gate.open();
  std::vector<Answer> held = peer->answers(kMaxPending, 30);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kMaxPending));
  for (const Answer& answer : held)
    EXPECT_TRUE(answer.ok && answer.text == "hold") << answer.text;
  for (int i = 0; i < kMaxPending; ++i)
    peer->add(Message::request, 1, static_cast<std::uint32_t>(2 + i), "again");
  peer->send();
  std::vector<Answer> again = peer->answers(kMaxPending, 30);
  ASSERT_EQ(again.size(), static_cast<std::size_t>(kMaxPending));
  for (const Answer& answer : again)
    EXPECT_TRUE(answer.ok && answer.text == "again") << answer.text;
}

}  // namespace
