// A host in this process, spoken to over loopback TCP by a raw peer that writes the wire by
// hand, as a client written from the protocol document would: frames sent without waiting
// for their answers are acted on in the order they came, however the bytes are cut into
// writes; requests the host hands to their request object without its server context's loop
// keep that order, and count against the pending limit until answered; the first heart-beat
// follows the interval the peer's hello asks for; and the host does what the document says
// with frames it does not take.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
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
using lantra::test::EchoFactory;
using lantra::test::EchoProvider;
using lantra::test::ServerRunner;
typedef std::chrono::steady_clock Clock;
typedef std::vector<std::uint8_t> Bytes;

// This host's own heart-beat: long, so that every heart-beat a test sees follows its
// peer's hello.
const double kHostHeartbeat = 20.0;
const Address kClient = 77;
// Past what any other test here has waiting at once.
const int kMaxPending = 64;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An echo channel whose request objects fail to connect, once the loop has moved on.
class NoRPCChannel : public lantra::test::EchoChannel {
 public:
  using EchoChannel::EchoChannel;
  ChannelRPC::shared_pointer createChannelRPC(const ChannelRPCRequester::shared_pointer& requester,
                                              const PVStructurePtr&) override {
    requester->channelRPCConnect(Status::error("no request objects here"), nullptr);
    return nullptr;
  }
};

// The echo provider, with names of its own: "Oslow", whose channel is reported created a
// little later from another thread; "Ofails", whose creation fails once the loop has moved
// on; "Onorpc", whose request objects fail so. Names it does not serve are answered "not
// found".
class OrderProvider : public EchoProvider {
 public:
  OrderProvider() : EchoProvider("orderTest", {"Oecho", "Oslow"}) {}
  ~OrderProvider() override {
    std::lock_guard<std::mutex> guard(threadsMutex_);
    for (std::thread& thread : threads_)
      thread.join();
  }

  ChannelFind::shared_pointer channelFind(
      const String& channelName, const ChannelFindRequester::shared_pointer& requester) override {
    if (channelName == "Oecho" || channelName == "Oslow")
      requester->channelFindResult(Status::Ok, nullptr, true);
    else
      requester->channelFindResult(Status::error("not here"), nullptr, false);
    return nullptr;
  }
  Channel::shared_pointer createChannel(const String& channelName,
                                        const ChannelRequester::shared_pointer& requester,
                                        short priority) override {
    if (channelName == "Ofails") {
      requester->channelCreated(Status::error("no such channel"), nullptr);
      return nullptr;
    }
    if (channelName == "Onorpc") {
      auto channel = std::make_shared<NoRPCChannel>(
          std::static_pointer_cast<EchoProvider>(shared_from_this()), channelName, requester);
      requester->channelCreated(Status::Ok, channel);
      return channel;
    }
    if (channelName != "Oslow")
      return EchoProvider::createChannel(channelName, requester, priority);
    auto channel = std::make_shared<lantra::test::EchoChannel>(
        std::static_pointer_cast<EchoProvider>(shared_from_this()), channelName, requester);
    std::lock_guard<std::mutex> guard(threadsMutex_);
    threads_.emplace_back([requester, channel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      requester->channelCreated(Status::Ok, channel);
    });
    return channel;
  }

 private:
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
};

std::vector<std::string> servedNames() {
  return {"Oecho"};
}

// A raw TCP connection to the host. Answers are read back as one line each: hellos and
// heart-beats are not answers, and are only counted (heart-beats with their arrival times).
class RawPeer {
 public:
  explicit RawPeer(int port) : fd_(nettest::connectLoopback(port, 0, true)) {}
  ~RawPeer() {
    if (fd_ >= 0)
      close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const Bytes& bytes) { nettest::sendAll(fd_, bytes); }
  void send(const std::uint8_t* data, std::size_t size) { nettest::sendAll(fd_, data, size); }
  // Reads until count answers have come, the host closes, or seconds pass.
  std::vector<std::string> answers(std::size_t count, double seconds) {
    const Clock::time_point start = Clock::now();
    while (answers_.size() < count && !closed_ && since(start) < seconds)
      readFor(0.05);
    std::vector<std::string> result;
    result.swap(answers_);
    return result;
  }
  // Reads for seconds, or until the host closes; returns the answers.
  std::vector<std::string> answersWithin(double seconds) {
    const Clock::time_point start = Clock::now();
    while (!closed_ && since(start) < seconds)
      readFor(0.02);
    std::vector<std::string> result;
    result.swap(answers_);
    return result;
  }
  // Reads until the heart-beats seen number count, or seconds pass.
  void waitHeartbeats(std::size_t count, double seconds) {
    const Clock::time_point start = Clock::now();
    while (heartbeats_.size() < count && !closed_ && since(start) < seconds)
      readFor(0.01);
  }
  bool closed() const { return closed_; }
  const std::vector<Clock::time_point>& heartbeats() const { return heartbeats_; }

 private:
  void readFor(double seconds) {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(seconds * 1000)) <= 0)
      return;
    std::uint8_t buffer[65536];
    const ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) {
      closed_ = true;
      return;
    }
    bytes_.insert(bytes_.end(), buffer, buffer + count);
    while (bytes_.size() >= wire::kHeaderBytes) {
      const std::size_t size = bytes_[0] | bytes_[1] << 8 | bytes_[2] << 16 | bytes_[3] << 24;
      if (size < wire::kHeaderBytes) {
        answers_.push_back("undecodable size");
        closed_ = true;
        return;
      }
      if (bytes_.size() < size)
        break;
      try {
        take(wire::decodeFrame(bytes_.data(), size, wire::Limits()));
      } catch (const std::exception& e) {
        answers_.push_back(std::string("undecodable: ") + e.what());
      }
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size));
    }
  }

  void take(const wire::Frame& frame) {
    switch (frame.kind) {
      case wire::hello:
        return;
      case wire::heartbeat:
        heartbeats_.push_back(Clock::now());
        return;
      case wire::error:
        answers_.push_back("error: " + frame.errorText);
        return;
      case wire::searchReply:
        answers_.push_back("found " + std::to_string(frame.searchReply.searchId));
        return;
      case wire::listReply: {
        std::string line = "list " + std::to_string(frame.listReply.listId) + ":";
        for (const std::string& name : frame.listReply.names)
          line += " " + name;
        answers_.push_back(line);
        return;
      }
      case wire::message:
        answers_.push_back(describe(frame.message));
        return;
      default:
        answers_.push_back("frame kind " + std::to_string(frame.kind));
    }
  }

  static std::string describe(const Message& message) {
    const std::string ids =
        std::to_string(message.channelId) + "/" + std::to_string(message.requestId);
    const std::string status =
        message.status.isOK() ? std::string("OK") : message.status.getMessage();
    switch (message.kind) {
      case Message::channelCreated:
        return "created " + std::to_string(message.channelId);
      case Message::channelNotCreated:
        return "not created " + std::to_string(message.channelId) + ": " + status;
      case Message::rpcConnected:
        return "connected " + ids + ": " + status;
      case Message::response: {
        std::string line = "response " + ids + ": " + status;
        if (message.data) {
          if (auto value = message.data->getSubField<morvel::PVString>("value"))
            line += " " + value->get();
        }
        return line;
      }
      case Message::disconnect:
        return "disconnect " + std::to_string(message.channelId);
      case Message::peerGone:
        return "peer gone";
      default:
        return "message kind " + std::to_string(message.kind);
    }
  }

  const int fd_;
  bool closed_ = false;
  Bytes bytes_;
  std::vector<std::string> answers_;
  std::vector<Clock::time_point> heartbeats_;
};

Bytes hello(std::uint32_t heartbeatMs = 60000) {
  wire::Hello hello;
  hello.heartbeatMs = heartbeatMs;
  hello.software = "order test peer";
  return wire::encodeHello(hello);
}

class NetOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nettest::useOwnPorts(kHostHeartbeat);
    // A limit one connection reaches at once; the other tests open one channel a connection.
    setenv("LANTRA_MAX_CHANNELS", "2", 1);
    setenv("LANTRA_MAX_PENDING_REQUESTS", std::to_string(kMaxPending).c_str(), 1);
  }

  void SetUp() override {
    setServedNamesSource(servedNames);
    provider_ = std::make_shared<OrderProvider>();
    factory_ = std::make_shared<EchoFactory>(provider_);
    registerChannelProviderFactory(factory_);
    server_.reset(new ServerRunner("orderTest"));
    const std::vector<Address> servers = Hub::get().servers();
    ASSERT_EQ(servers.size(), 1u);
    serverId_ = servers.front();
    const Clock::time_point start = Clock::now();
    while (getListenAddress().port == 0 && since(start) < 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port_ = getListenAddress().port;
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    server_.reset();
    unregisterChannelProviderFactory(factory_);
    setServedNamesSource(nullptr);
  }

  Bytes createChannel(const std::string& name, std::uint32_t channelId = 1) const {
    Message message(Message::createChannel);
    message.from = kClient;
    message.channelId = channelId;
    message.name = name;
    message.text = "order test";
    return wire::encodeMessage(serverId_, message, 1 << 20);
  }
  Bytes createRPC(std::uint32_t channelId = 1, std::uint32_t requestId = 2) const {
    Message message(Message::createRPC);
    message.from = kClient;
    message.channelId = channelId;
    message.requestId = requestId;
    message.text = "order test";
    return wire::encodeMessage(serverId_, message, 1 << 20);
  }
  Bytes request(const std::string& value, std::uint32_t channelId = 1, std::uint32_t requestId = 2,
                bool last = false) const {
    Message message(Message::request);
    message.from = kClient;
    message.channelId = channelId;
    message.requestId = requestId;
    message.data = lantra::test::makeArgument(value);
    message.flag = last;
    return wire::encodeMessage(serverId_, message, 1 << 20);
  }
  Bytes destroyRequest(std::uint32_t channelId = 1, std::uint32_t requestId = 2) const {
    Message message(Message::destroyRequest);
    message.from = kClient;
    message.channelId = channelId;
    message.requestId = requestId;
    return wire::encodeMessage(serverId_, message, 1 << 20);
  }
  // count requests "<prefix>0", "<prefix>1", ... and the answers they get from an echo.
  Bytes requests(const std::string& prefix, int count) const {
    Bytes all;
    for (int i = 0; i < count; ++i)
      all = all + request(prefix + std::to_string(i));
    return all;
  }
  static std::vector<std::string> echoed(const std::string& prefix, int count) {
    std::vector<std::string> answers;
    for (int i = 0; i < count; ++i)
      answers.push_back("response 1/2: OK " + prefix + std::to_string(i));
    return answers;
  }
  Bytes destroyChannel(std::uint32_t channelId) const {
    Message message(Message::destroyChannel);
    message.from = kClient;
    message.channelId = channelId;
    return wire::encodeMessage(serverId_, message, 1 << 20);
  }
  static Bytes search(std::uint32_t searchId, const std::string& name) {
    return wire::encodeSearch({searchId, name});
  }

  std::shared_ptr<OrderProvider> provider_;
  std::shared_ptr<EchoFactory> factory_;
  std::unique_ptr<ServerRunner> server_;
  Address serverId_ = 0;
  int port_ = 0;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += "\n  " + line;
  return text;
}

TEST_F(NetOrderTest, PipelinedFramesGetTheSameAnswersHoweverTheyAreWritten) {
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"create channel, create RPC, request",
       {createChannel("Oecho"), createRPC(), request("a")},
       {"created 1", "connected 1/2: OK", "response 1/2: OK a"}},
      {"create channel, create RPC",
       {createChannel("Oecho"), createRPC()},
       {"created 1", "connected 1/2: OK"}},
      {"a channel created a moment later",
       {createChannel("Oslow"), createRPC(), request("b")},
       {"created 1", "connected 1/2: OK", "response 1/2: OK b"}},
      {"a channel that is not created",
       {createChannel("Ofails"), createRPC(), request("c")},
       {"not created 1: no such channel", "connected 1/2: channel Ofails not created",
        "response 1/2: channel Ofails not created"}},
      {"a request object that is not connected",
       {createChannel("Onorpc"), createRPC(), request("d")},
       {"created 1", "connected 1/2: no request objects here",
        "response 1/2: request object not found"}},
      {"search, list", {search(5, "Oecho"), wire::encodeList(6)}, {"found 5", "list 6: Oecho"}},
      {"search for a name not served, list",
       {search(5, "nobody"), search(6, "Oecho"), wire::encodeList(7)},
       {"found 6", "list 7: Oecho"}},
  };
  for (const Case& c : cases) {
    Bytes all;
    for (const Bytes& frame : c.frames)
      all = all + frame;
    // Every way of writing the sequence: in one write, cut in two at each byte, and as one
    // write per frame.
    std::vector<std::vector<std::size_t>> ways{{}};
    for (std::size_t cut = 1; cut < all.size(); ++cut)
      ways.push_back({cut});
    std::vector<std::size_t> perFrame;
    std::size_t end = 0;
    for (std::size_t i = 0; i + 1 < c.frames.size(); ++i)
      perFrame.push_back(end += c.frames[i].size());
    ways.push_back(perFrame);
    for (const std::vector<std::size_t>& cuts : ways) {
      RawPeer peer(port_);
      ASSERT_TRUE(peer.connected());
      peer.send(hello());
      std::size_t from = 0;
      for (std::size_t cut : cuts) {
        peer.send(all.data() + from, cut - from);
        from = cut;
        // Long enough for the host to read what came so far on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      peer.send(all.data() + from, all.size() - from);
      std::vector<std::string> answers = peer.answers(c.answers.size(), lantra::test::kWait);
      std::string cutText;
      for (std::size_t cut : cuts)
        cutText += " " + std::to_string(cut);
      ASSERT_EQ(answers, c.answers) << c.what << ", cut at" << cutText << ":" << joined(answers);
    }
  }
}

// A channel the host's connection refuses itself (past LANTRA_MAX_CHANNELS, or for a bad
// frame) is answered as one a server context fails to create.
TEST_F(NetOrderTest, WhatFollowsAChannelTheConnectionRefusedIsRefusedToo) {
  RawPeer peer(port_);
  ASSERT_TRUE(peer.connected());
  peer.send(hello() + createChannel("Oecho", 1) + createChannel("Oecho", 2));
  const std::vector<std::string> created{"created 1", "created 2"};
  ASSERT_EQ(peer.answers(2, lantra::test::kWait), created);
  peer.send(createChannel("Oecho", 3) + createRPC(3, 4) + request("e", 3, 4));
  const std::vector<std::string> refused{
      "not created 3: too many channels on one connection (LANTRA_MAX_CHANNELS=2)",
      "connected 3/4: channel Oecho not created", "response 3/4: channel Oecho not created"};
  std::vector<std::string> answers = peer.answers(3, lantra::test::kWait);
  EXPECT_EQ(answers, refused) << joined(answers);
  // Once there is room, the same channel id is created and serves.
  peer.send(destroyChannel(1) + createChannel("Oecho", 3) + createRPC(3, 4) + request("f", 3, 4));
  const std::vector<std::string> served{"created 3", "connected 3/4: OK", "response 3/4: OK f"};
  answers = peer.answers(3, lantra::test::kWait);
  EXPECT_EQ(answers, served) << joined(answers);
  // A channel refused for its frame, whose name is past the limit.
  peer.send(createChannel(std::string(300, 'n'), 5) + createRPC(5, 6) + request("g", 5, 6));
  const std::vector<std::string> malformed{
      "not created 5: channel name of 300 bytes exceeds LANTRA_MAX_NAME_BYTES (255)",
      "connected 5/6: channel not created", "response 5/6: channel not created"};
  answers = peer.answers(3, lantra::test::kWait);
  EXPECT_EQ(answers, malformed) << joined(answers);
}

// Requests of a connected request object reach it without waiting for the server context's
// loop, yet everything a peer sends takes effect in the order it came: a request behind the
// destruction or re-creation of its request object, or of its channel, reaches what it was
// sent to.
TEST_F(NetOrderTest, RequestsOfAConnectedRequestObjectKeepTheOrderOfTheWire) {
  RawPeer peer(port_);
  ASSERT_TRUE(peer.connected());
  peer.send(hello() + createChannel("Oecho") + createRPC());
  const std::vector<std::string> opened{"created 1", "connected 1/2: OK"};
  ASSERT_EQ(peer.answers(2, lantra::test::kWait), opened);
  struct Step {
    const char* what;
    Bytes frames;
    std::vector<std::string> answers;
  };
  const std::vector<Step> steps = {
      {"requests in one write", requests("a", kMaxPending), echoed("a", kMaxPending)},
      {"the request object destroyed and made anew, then a request",
       destroyRequest() + createRPC() + request("b"),
       {"connected 1/2: OK", "response 1/2: OK b"}},
      {"a last request, then one more",
       request("c", 1, 2, true) + request("d"),
       {"response 1/2: OK c", "response 1/2: request object destroyed"}},
      {"the channel made anew, then its request object and a request",
       createChannel("Oecho") + createRPC() + request("e"),
       {"created 1", "connected 1/2: OK", "response 1/2: OK e"}},
      {"a request for a request object never made",
       request("f", 1, 3),
       {"response 1/3: request object not found"}},
      {"a request object destroyed, then a request for it",
       destroyRequest() + request("g"),
       {"response 1/2: request object not found"}},
  };
  for (const Step& step : steps) {
    peer.send(step.frames);
    std::vector<std::string> answers = peer.answers(step.answers.size(), lantra::test::kWait);
    EXPECT_EQ(answers, step.answers) << step.what << ":" << joined(answers);
  }
  // Nothing more comes of any of it.
  EXPECT_TRUE(peer.answersWithin(lantra::test::kQuiet).empty());
}

// The requests a connection has waiting count against LANTRA_MAX_PENDING_REQUESTS until they
// are answered: the one past the limit is refused at once, and the answers make room again.
TEST_F(NetOrderTest, PendingRequestsAreCountedUntilAnswered) {
  RawPeer peer(port_);
  ASSERT_TRUE(peer.connected());
  peer.send(hello() + createChannel("Oecho") + createRPC());
  const std::vector<std::string> opened{"created 1", "connected 1/2: OK"};
  ASSERT_EQ(peer.answers(2, lantra::test::kWait), opened);
  provider_->holdRequests = true;
  peer.send(requests("h", kMaxPending) + request("past"));
  const std::vector<std::string> refused{
      "response 1/2: too many pending requests on one connection (LANTRA_MAX_PENDING_REQUESTS=" +
      std::to_string(kMaxPending) + ")"};
  std::vector<std::string> answers = peer.answers(1, lantra::test::kWait);
  EXPECT_EQ(answers, refused) << joined(answers);
  // Every held request reached the service before any is answered.
  const Clock::time_point start = Clock::now();
  std::vector<ChannelRPCRequester::shared_pointer> held;
  while (since(start) < lantra::test::kWait) {
    {
      std::lock_guard<std::mutex> guard(provider_->mutex);
      if (provider_->heldRequesters.size() == static_cast<std::size_t>(kMaxPending)) {
        held.swap(provider_->heldRequesters);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kMaxPending));
  provider_->holdRequests = false;
  for (int i = 0; i < kMaxPending; ++i)
    held[static_cast<std::size_t>(i)]->requestDone(
        Status::Ok, lantra::test::makeArgument("h" + std::to_string(i)));
  answers = peer.answers(kMaxPending, lantra::test::kWait);
  EXPECT_EQ(answers, echoed("h", kMaxPending)) << joined(answers);
  // The answers made room for as many again.
  peer.send(requests("i", kMaxPending));
  answers = peer.answers(kMaxPending, lantra::test::kWait);
  EXPECT_EQ(answers, echoed("i", kMaxPending)) << joined(answers);
}

TEST_F(NetOrderTest, FirstHeartbeatFollowsTheIntervalTheHelloAsksFor) {
  const double interval = 0.5;
  RawPeer peer(port_);
  ASSERT_TRUE(peer.connected());
  const Clock::time_point start = Clock::now();
  peer.send(hello(static_cast<std::uint32_t>(interval * 1000)));
  peer.waitHeartbeats(2, 30);
  ASSERT_EQ(peer.heartbeats().size(), 2u);
  const double first = std::chrono::duration<double>(peer.heartbeats()[0] - start).count();
  const double second =
      std::chrono::duration<double>(peer.heartbeats()[1] - peer.heartbeats()[0]).count();
  // Not before the interval (less a tick), and well before three intervals, after which this
  // peer would take the host for dead; the host's own interval would be 20 s.
  EXPECT_GE(first, 0.8 * interval);
  EXPECT_LT(first, 3 * interval);
  EXPECT_GE(second, 0.8 * interval);
  EXPECT_LT(second, 3 * interval);
}

// A request whose argument is the given structure bytes (presence byte, introspection,
// values), written by hand.
Bytes withData(Bytes frame, const Bytes& data) {
  // An encoded message with null data ends in the one presence byte 0.
  frame.pop_back();
  frame = frame + data;
  const std::uint32_t size = static_cast<std::uint32_t>(frame.size());
  for (int i = 0; i < 4; ++i)
    frame[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return frame;
}

Bytes u32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes text(const std::string& value) {
  return u32(static_cast<std::uint32_t>(value.size())) + Bytes(value.begin(), value.end());
}

// A structure of int fields with these names, each of value 1.
Bytes intStructure(const std::vector<std::string>& names) {
  Bytes data = Bytes{1, 2} + text("") + u32(static_cast<std::uint32_t>(names.size()));
  for (const std::string& name : names)
    data = data + text(name) + Bytes{0, 3};
  for (std::size_t i = 0; i < names.size(); ++i)
    data = data + u32(1);
  return data;
}

TEST_F(NetOrderTest, FramesTheHostDoesNotTakeAreAnsweredAsTheDocumentSays) {
  Bytes badMagic = hello();
  badMagic[8] ^= 0xff;
  Message created(Message::channelCreated);
  created.from = kClient;
  created.channelId = 1;
  Bytes unknownMessageKind = wire::encodeMessage(serverId_, created, 1 << 20);
  unknownMessageKind[8] = 99;
  // In a request with empty name and text, the flag, message type and status type follow
  // at these offsets.
  const std::size_t messageTypeAt = wire::kHeaderBytes + 1 + 8 + 8 + 4 + 4 + 4 + 4 + 2 + 1;
  Message bare(Message::request);
  bare.from = kClient;
  bare.channelId = 1;
  bare.requestId = 2;
  const Bytes bareRequest = wire::encodeMessage(serverId_, bare, 1 << 20);
  Bytes badMessageType = bareRequest;
  badMessageType[messageTypeAt] = 9;
  Bytes badStatusType = bareRequest;
  badStatusType[messageTypeAt + 1] = 7;
  Bytes badFlag = bareRequest;
  badFlag[messageTypeAt - 1] = 2;
  const Bytes hostMessage = wire::encodeMessage(serverId_, created, 1 << 20);
  wire::SearchReplyFrame searchReply;
  searchReply.searchId = 3;
  searchReply.found = true;
  wire::ListReplyFrame listReply;
  listReply.listId = 4;
  const Bytes hostFrames =
      wire::encodeSearchReply(searchReply) + wire::encodeListReply(listReply, 1 << 20);
  struct Case {
    const char* what;
    Bytes bytes;  // after the hello, unless it holds its own
    bool ownHello;
    bool closes;
    const char* answer;  // "" for none; a live connection then answers a list
  };
  const std::vector<Case> cases = {
      {"an interval of 0 in the hello", hello(0), true, false, ""},
      {"a second hello", hello() + hello(100), true, false, ""},
      {"a bad magic", badMagic, true, true, "error: not a lantra peer (bad hello)"},
      {"a host's message kind from a client", hostMessage, false, false,
       "error: a server's message kind from a client"},
      {"a host's frame kinds from a client", hostFrames, false, false, ""},
      {"an unknown message kind", unknownMessageKind, false, false,
       "error: unknown message kind 99"},
      {"an out-of-range message type", badMessageType, false, false,
       "response 1/2: unknown requester message type 9"},
      {"an out-of-range status type", badStatusType, false, false,
       "response 1/2: unknown status type 7"},
      {"a flag byte of 2", badFlag, false, false, "response 1/2: flag byte 2"},
      {"an empty field name", withData(bareRequest, intStructure({"a", ""})), false, false,
       "response 1/2: malformed data: empty field name"},
      {"a field name with a dot", withData(bareRequest, intStructure({"a.b"})), false, false,
       "response 1/2: malformed data: field name 'a.b' contains '.'"},
      {"a field name repeated", withData(bareRequest, intStructure({"x", "y", "x"})), false, false,
       "response 1/2: malformed data: duplicate field name 'x'"},
  };
  for (const Case& c : cases) {
    RawPeer peer(port_);
    ASSERT_TRUE(peer.connected());
    Bytes bytes = c.ownHello ? c.bytes : hello() + c.bytes;
    if (!c.closes)
      bytes = bytes + wire::encodeList(9);
    peer.send(bytes);
    std::vector<std::string> expected;
    if (*c.answer)
      expected.push_back(c.answer);
    if (!c.closes)
      expected.push_back("list 9: Oecho");
    std::vector<std::string> answers = c.closes
                                           ? peer.answersWithin(lantra::test::kWait)
                                           : peer.answers(expected.size(), lantra::test::kWait);
    EXPECT_EQ(answers, expected) << c.what << ":" << joined(answers);
    EXPECT_EQ(peer.closed(), c.closes) << c.what;
  }
}

}  // namespace
