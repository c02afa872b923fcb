// The byte pipe of a connection and its relays, driven without sockets: a fake stream hands
// the connection chosen slices of bytes, takes only as many bytes of its writes as the test
// allows, fails, or ends, and the test runs the network's loop itself on its own thread.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "netConnection.h"

namespace tarvic {
namespace lantra {
namespace net {
namespace {

// What the test's side of the stream sees and decides. The test's thread runs the loop, so
// everything here is touched by that one thread; writeNow also by the callers' threads of a
// test that has them, one at a time, as the connection lets them write.
struct FakePeer {
  explicit FakePeer(asio::io_context& io) : io(io) {}

  asio::io_context& io;
  Bytes written;                  // every byte the connection wrote, in order
  std::size_t budget = SIZE_MAX;  // bytes the stream takes from now on
  int failure = 0;                // an errno value that writes fail with from now on
  bool shut = false;              // the connection ended its writing
  bool closed = false;
  std::size_t readsAfterClose = 0;
  // The read the connection waits on.
  std::uint8_t* readAt = nullptr;
  std::size_t readRoom = 0;
  ByteStream::Done readDone;
  // The connection waits until it may write more.
  ByteStream::Ready writable;
  // A writeAll not yet done: what is left of it.
  const std::uint8_t* writeAt = nullptr;
  std::size_t writeLeft = 0;
  std::size_t writeTotal = 0;
  ByteStream::Done writeDone;
  std::function<void()> onWriteNow;  // called at each writeNow: a slow or held socket

  std::size_t take(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = std::min(size, budget);
    written.insert(written.end(), data, data + count);
    if (budget != SIZE_MAX)
      budget -= count;
    return count;
  }
  void later(std::function<void()> work) { asio::post(io, std::move(work)); }
  void endRead(const asio::error_code& error, std::size_t count) {
    if (!readDone)
      return;
    auto done = std::move(readDone);
    readDone = nullptr;
    later([done, error, count] { done(error, count); });
  }
  void endWait(const asio::error_code& error) {
    if (!writable)
      return;
    auto ready = std::move(writable);
    writable = nullptr;
    later([ready, error] { ready(error); });
  }
  void endWriteAll() {
    if (!writeDone)
      return;
    if (failure != 0) {
      auto done = std::move(writeDone);
      writeDone = nullptr;
      const asio::error_code error(failure, asio::error::get_system_category());
      later([done, error] { done(error, 0); });
      return;
    }
    const std::size_t count = take(writeAt, writeLeft);
    writeAt += count;
    writeLeft -= count;
    if (writeLeft > 0)
      return;
    auto done = std::move(writeDone);
    writeDone = nullptr;
    const std::size_t total = writeTotal;
    later([done, total] { done(asio::error_code(), total); });
  }
  // The peer reads again: n more bytes, then waiting writers go on.
  void allow(std::size_t n) {
    budget = n == SIZE_MAX || budget == SIZE_MAX ? SIZE_MAX : budget + n;
    endWriteAll();
    endWait(asio::error_code());
  }
};

class FakeStream : public ByteStream {
 public:
  explicit FakeStream(std::shared_ptr<FakePeer> peer) : peer_(std::move(peer)) {}

  std::ptrdiff_t writeNow(const std::uint8_t* data, std::size_t size, int* error) override {
    if (peer_->closed || peer_->failure != 0) {
      *error = peer_->closed ? EBADF : peer_->failure;
      return -1;
    }
    if (peer_->onWriteNow)
      peer_->onWriteNow();
    return static_cast<std::ptrdiff_t>(peer_->take(data, size));
  }
  void readSome(std::uint8_t* data, std::size_t size, Done done) override {
    EXPECT_FALSE(peer_->readDone) << "two reads at once";
    if (peer_->closed) {
      ++peer_->readsAfterClose;
      peer_->later([done] { done(asio::error::bad_descriptor, 0); });
      return;
    }
    peer_->readAt = data;
    peer_->readRoom = size;
    peer_->readDone = std::move(done);
  }
  void writeAll(const std::uint8_t* data, std::size_t size, Done done) override {
    EXPECT_FALSE(peer_->writeDone) << "two writes at once";
    peer_->writeAt = data;
    peer_->writeLeft = size;
    peer_->writeTotal = size;
    peer_->writeDone = std::move(done);
    peer_->endWriteAll();
  }
  void whenWritable(Ready ready) override {
    EXPECT_FALSE(peer_->writable) << "two waits at once";
    peer_->writable = std::move(ready);
    if (peer_->budget > 0 || peer_->failure != 0)
      peer_->endWait(asio::error_code());
  }
  void shutdownSend() override { peer_->shut = true; }
  void cancel() override {
    peer_->endRead(asio::error::operation_aborted, 0);
    peer_->endWait(asio::error::operation_aborted);
  }
  void close() override {
    cancel();
    if (peer_->writeDone) {
      peer_->failure = ECANCELED;
      peer_->endWriteAll();
    }
    peer_->closed = true;
  }

 private:
  const std::shared_ptr<FakePeer> peer_;
};

const char* const kPeer = "127.0.0.1:1";

// The hub's own network, which the test's hub contexts wake, stays off: no socket is opened.
const bool kNetworkOff = (setenv("LANTRA_NETWORK", "off", 1), true);

Bytes hello() {
  wire::Hello hello;
  hello.heartbeatMs = 600000;
  hello.software = "pipe test";
  return wire::encodeHello(hello);
}

NetConfig quietConfig() {
  NetConfig config;
  config.enabled = false;  // nothing of the process's own network starts
  // No heart-beat, silence or frame time-out while a slow (sanitized) test feeds its bytes.
  config.heartbeatSeconds = 600;
  config.heartbeatText = "600";
  config.frameTimeoutSeconds = 600;
  config.frameTimeoutText = "600";
  return config;
}

Bytes join(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const Bytes& frame : frames)
    all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

class PipeTest : public ::testing::Test {
 protected:
  void open(bool accepted) {
    close();
    network_.reset(new Network(config));
    peer = std::make_shared<FakePeer>(network_->io);
    connection = std::make_shared<Connection>(*network_, accepted, kPeer,
                                              std::unique_ptr<ByteStream>(new FakeStream(peer)));
    connection->startOpen();
    pump();
  }
  void close() {
    if (connection) {
      // The peer takes the rest and closes too; a completion the fake still held would hold
      // the connection, and the connection the fake.
      connection->close(std::string());
      for (int round = 0; round < 10 && (peer->readDone || peer->writable || peer->writeDone);
           ++round) {
        peer->allow(SIZE_MAX);
        peer->endRead(asio::error::eof, 0);
        pump();
      }
      EXPECT_FALSE(peer->readDone || peer->writable || peer->writeDone);
    }
    connection.reset();
    network_.reset();
  }
  void TearDown() override { close(); }

  // Runs what is ready on the loop, timers that are not yet due aside.
  void pump() {
    network_->io.restart();
    network_->io.poll();
  }
  // Hands bytes to the connection's reads, at most chunk bytes to each.
  void feed(const Bytes& bytes, std::size_t chunk = SIZE_MAX) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      pump();
      ASSERT_TRUE(peer->readDone) << "the connection does not read";
      const std::size_t count = std::min({chunk, peer->readRoom, bytes.size() - at});
      std::memcpy(peer->readAt, bytes.data() + at, count);
      at += count;
      peer->endRead(asio::error_code(), count);
    }
    pump();
  }
  // Runs the loop, timers included, until done() or a generous time has passed.
  void runUntil(const std::function<bool()>& done, double seconds = 10) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    while (!done() && Clock::now() < until) {
      network_->io.restart();
      network_->io.run_one_for(std::chrono::milliseconds(20));
    }
  }
  // The frames the connection wrote, from the first byte on.
  std::vector<wire::Frame> framesWritten() {
    std::vector<wire::Frame> frames;
    const Bytes& bytes = peer->written;
    std::size_t at = 0;
    while (bytes.size() - at >= wire::kHeaderBytes) {
      const std::size_t size = wire::frameSize(bytes.data() + at, network_->limits);
      if (bytes.size() - at < size)
        break;
      frames.push_back(wire::decodeFrame(bytes.data() + at, size, network_->limits));
      at += size;
    }
    EXPECT_EQ(at, bytes.size()) << "a frame written in part";
    return frames;
  }
  // The ids of the list answers written, in order.
  std::vector<std::uint32_t> listAnswers() {
    std::vector<std::uint32_t> ids;
    for (const wire::Frame& frame : framesWritten())
      if (frame.kind == wire::listReply)
        ids.push_back(frame.listReply.listId);
    return ids;
  }
  NetConfig config = quietConfig();
  std::unique_ptr<Network> network_;
  std::shared_ptr<FakePeer> peer;
  ConnectionPtr connection;
};

// A client's hello and three list frames with a heart-beat between them: the host answers
// each list, in order, however the bytes are cut into reads.
std::vector<Bytes> listSequence() {
  return {hello(), wire::encodeList(1), wire::encodeHeartbeat(), wire::encodeList(2),
          wire::encodeList(3)};
}

TEST_F(PipeTest, FramesAreCutFromReadsOfAnySize) {
  const Bytes bytes = join(listSequence());
  // 1 byte at a time, less than a header, a header and a bit, and all in one read.
  for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(9), SIZE_MAX}) {
    SCOPED_TRACE("reads of at most " + std::to_string(chunk) + " bytes");
    open(true);
    feed(bytes, chunk);
    EXPECT_FALSE(connection->isClosed());
    EXPECT_EQ(listAnswers(), (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_FALSE(framesWritten().empty());
    EXPECT_EQ(framesWritten().front().kind, wire::hello);
  }
}

TEST_F(PipeTest, AFrameSplitAtEveryByteIsTakenOnceWhole) {
  const std::vector<Bytes> frames = listSequence();
  const Bytes bytes = join(frames);
  for (std::size_t split = 1; split < bytes.size(); ++split) {
    SCOPED_TRACE("split after byte " + std::to_string(split));
    // The lists whose last byte comes before the split are answered by then; no other.
    const std::uint32_t listIds[] = {0, 1, 0, 2, 3};
    std::vector<std::uint32_t> whole;
    std::size_t end = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      end += frames[i].size();
      if (end <= split && listIds[i] != 0)
        whole.push_back(listIds[i]);
    }
    open(true);
    feed(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(split)));
    EXPECT_EQ(listAnswers(), whole);
    feed(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(split), bytes.end()));
    EXPECT_EQ(listAnswers(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_FALSE(connection->isClosed());
  }
}

TEST_F(PipeTest, AFrameLeftIncompleteClosesTheConnectionAfterTheFrameTimeOut) {
  config.frameTimeoutSeconds = 0.1;
  config.frameTimeoutText = "0.1";
  open(true);
  const Bytes list = wire::encodeList(1);
  feed(hello());
  feed(Bytes(list.begin(), list.begin() + 3));
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  runUntil([this] { return connection->isClosed(); });
  const double waited = secondsSince(start);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connection->isClosed());
  EXPECT_GE(waited, 0.09);
  EXPECT_NE(log.find(std::string("lantra: connection from ") + kPeer +
                     " closed: incomplete frame for more than LANTRA_FRAME_TIMEOUT_S (0.1 s)"),
            std::string::npos)
      << log;
  EXPECT_EQ(network_->counters.peersRefused.load(), 1u);
  EXPECT_TRUE(listAnswers().empty());
}

// A frame of about 4 KiB that the host sends its peer.
Bytes bigFrame(char fill) {
  return wire::encodeError(std::string(4000, fill));
}

TEST_F(PipeTest, APeerThatStopsReadingIsClosedAtTheQueueLimit) {
  struct Case {
    const char* setting;
    std::size_t perConnection;
    std::size_t total;
  };
  const Case cases[] = {{"LANTRA_MAX_QUEUED_BYTES", 64 * 1024, 1u << 30},
                        {"LANTRA_MAX_QUEUED_TOTAL_BYTES", 1u << 30, 48 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    config.maxQueuedBytes = c.perConnection;
    config.maxQueuedTotalBytes = c.total;
    const std::size_t limit = std::min(c.perConnection, c.total);
    open(true);
    const std::size_t before = peer->written.size();
    // It takes a few frames and a part, then nothing more.
    peer->budget = 10000;
    std::size_t queued = 0;
    int accepted = 0;
    while (accepted < 1000 && connection->queueFrame(bigFrame('a'))) {
      ++accepted;
      pump();
    }
    EXPECT_EQ(peer->written.size() - before, 10000u);
    queued = static_cast<std::size_t>(accepted) * bigFrame('a').size() - 10000;
    EXPECT_LE(queued, limit);
    EXPECT_GT(queued + bigFrame('a').size(), limit);
    EXPECT_EQ(network_->queuedTotal.load(), queued);
    testing::internal::CaptureStderr();
    pump();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(connection->isClosed());
    EXPECT_NE(log.find(std::string("lantra: connection from ") + kPeer +
                       " closed: peer is not reading: " + std::to_string(queued) +
                       " bytes queued (" + c.setting + "=" + std::to_string(limit) + ")"),
              std::string::npos)
        << log;
    // Its memory is given back, and nothing more goes.
    EXPECT_EQ(network_->queuedTotal.load(), 0u);
    EXPECT_TRUE(peer->closed);
    EXPECT_FALSE(connection->queueFrame(wire::encodeHeartbeat()));
    peer->allow(SIZE_MAX);
    pump();
    EXPECT_EQ(peer->written.size() - before, 10000u);
  }
}

// The letters of the error frames written, in order: which of bigFrame's frames went.
std::string fillsWritten(const std::vector<wire::Frame>& frames) {
  std::string fills;
  for (const wire::Frame& frame : frames)
    if (frame.kind == wire::error)
      fills += frame.errorText[0];
  return fills;
}

TEST_F(PipeTest, APeerThatReadsAgainGetsWhatWasQueuedInOrderAndThenFramesGoAtOnce) {
  open(true);
  peer->budget = 100;  // the first frame goes in part
  for (char fill : {'a', 'b', 'c'})
    ASSERT_TRUE(connection->queueFrame(bigFrame(fill)));
  pump();
  ASSERT_TRUE(peer->writable);
  ASSERT_TRUE(connection->queueFrame(bigFrame('d')));  // behind the others, while they wait
  peer->allow(SIZE_MAX);
  pump();
  EXPECT_EQ(fillsWritten(framesWritten()), "abcd");
  EXPECT_EQ(network_->queuedTotal.load(), 0u);
  EXPECT_FALSE(peer->writable);
  // Nothing queued now: a frame is written by the caller itself, before the loop runs.
  ASSERT_TRUE(connection->queueFrame(bigFrame('e')));
  EXPECT_EQ(fillsWritten(framesWritten()), "abcde");
  EXPECT_FALSE(connection->isClosed());
}

TEST_F(PipeTest, AStreamThatFailsInTheMiddleOfAWriteEndsTheConnectionWithItsReason) {
  open(true);
  const std::size_t before = peer->written.size();
  peer->budget = 1000;
  for (char fill : {'a', 'b', 'c'})
    ASSERT_TRUE(connection->queueFrame(bigFrame(fill)));
  pump();
  ASSERT_TRUE(peer->writable) << "the connection does not wait to write the rest";
  EXPECT_GT(network_->queuedTotal.load(), 0u);
  peer->failure = ECONNRESET;
  testing::internal::CaptureStderr();
  peer->endWait(asio::error_code());
  pump();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(connection->isClosed());
  EXPECT_NE(log.find(std::string("lantra: connection from ") + kPeer +
                     " closed: write failed: " + std::strerror(ECONNRESET)),
            std::string::npos)
      << log;
  EXPECT_TRUE(peer->closed);
  EXPECT_FALSE(peer->shut);
  EXPECT_EQ(network_->queuedTotal.load(), 0u);
  // Nothing more is written, whatever comes after.
  peer->failure = 0;
  EXPECT_FALSE(connection->queueFrame(wire::encodeHeartbeat()));
  peer->allow(SIZE_MAX);
  pump();
  EXPECT_EQ(peer->written.size() - before, 1000u);
}

TEST_F(PipeTest, ACloseWritesWhatIsQueuedInOrderThenEndsTheWriteSide) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "with frames queued" : "with nothing queued");
    open(true);
    if (queued) {
      peer->budget = 100;  // the first frame goes in part
      for (char fill : {'a', 'b', 'c'})
        ASSERT_TRUE(connection->queueFrame(bigFrame(fill)));
      pump();
    }
    connection->close("test done");
    pump();
    EXPECT_TRUE(connection->isClosed());
    EXPECT_FALSE(connection->queueFrame(bigFrame('d')));
    // The rest leaves when the peer reads again; only then does the write side end.
    EXPECT_EQ(peer->shut, !queued);
    peer->allow(SIZE_MAX);
    pump();
    EXPECT_TRUE(peer->shut);
    EXPECT_EQ(fillsWritten(framesWritten()), queued ? "abc" : "");
    // The peer's input is read and dropped until it closes too.
    EXPECT_FALSE(peer->closed);
    ASSERT_TRUE(peer->readDone);
    peer->endRead(asio::error::eof, 0);
    pump();
    EXPECT_TRUE(peer->closed);
  }
}

// The list ids of the list frames written, in order.
std::vector<std::uint32_t> listsWritten(const std::vector<wire::Frame>& frames) {
  std::vector<std::uint32_t> ids;
  for (const wire::Frame& frame : frames)
    if (frame.kind == wire::list)
      ids.push_back(frame.listId);
  return ids;
}

// Callers on several threads at once: one of them writes at a time and takes what the others
// queued meanwhile, the others queue and leave. Every frame arrives whole, once, and each
// thread's in the order it queued them.
TEST_F(PipeTest, FramesOfCallersOnManyThreadsArriveWholeOnceAndEachThreadsInOrder) {
  open(true);
  peer->onWriteNow = [] { std::this_thread::sleep_for(std::chrono::microseconds(50)); };
  const std::uint32_t kThreads = 4, kFrames = 300;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (std::uint32_t i = 0; i < kFrames; ++i)
        EXPECT_TRUE(connection->queueFrame(wire::encodeList(t * 100000 + i)));
    });
  for (std::thread& thread : threads)
    thread.join();
  pump();  // what a writer left to the I/O side
  std::vector<std::uint32_t> next(kThreads, 0);
  for (std::uint32_t id : listsWritten(framesWritten())) {
    const std::uint32_t t = id / 100000;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(id % 100000, next[t]) << "thread " << t << " out of order";
    next[t] = id % 100000 + 1;
  }
  EXPECT_EQ(next, std::vector<std::uint32_t>(kThreads, kFrames));
  EXPECT_EQ(network_->queuedTotal.load(), 0u);
}

// A close that comes while a caller's write is in the socket waits for that write: the socket
// stays open under it, and what was queued behind it leaves afterwards, in order.
TEST_F(PipeTest, ACloseWhileACallerWritesLetsItFinishAndSendsWhatWasQueuedBehindIt) {
  open(true);
  std::promise<void> inWrite, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  peer->onWriteNow = [&] {
    if (!first)
      return;
    first = false;
    inWrite.set_value();
    released.wait();
  };
  std::thread writer([this] { EXPECT_TRUE(connection->queueFrame(wire::encodeList(1))); });
  inWrite.get_future().wait();
  ASSERT_TRUE(connection->queueFrame(wire::encodeList(2)));  // behind the write in progress
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  const auto before = Clock::now();
  connection->close("test done");
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(40)) << "close did not wait";
  writer.join();
  releaser.join();
  EXPECT_FALSE(peer->closed);
  pump();
  EXPECT_EQ(listsWritten(framesWritten()), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(peer->shut);
  EXPECT_FALSE(connection->queueFrame(wire::encodeList(3)));
}

// A server context of the test on the hub, and a client context: what reaches them.
struct Recorder : Endpoint {
  void deliver(const Message& message) override { got.push_back(message); }
  std::vector<Message> got;
};

TEST_F(PipeTest, TheHostSideRelaysAFrameToItsServerContextAndTheAnswerBack) {
  auto server = std::make_shared<Recorder>();
  const Address serverAddress = Hub::get().attach(Hub::serverSide, server);
  open(true);
  const Address remoteClient = 77;
  Message create(Message::createChannel);
  create.from = remoteClient;
  create.channelId = 5;
  create.name = "pipe:channel";
  feed(join({hello(), wire::encodeMessage(serverAddress, create, SIZE_MAX)}));
  ASSERT_EQ(server->got.size(), 1u);
  const Message& got = server->got[0];
  EXPECT_EQ(got.kind, Message::createChannel);
  EXPECT_EQ(got.channelId, 5u);
  EXPECT_EQ(got.name, "pipe:channel");
  // The answer goes to the remote client's stand-in, and out as a frame to that client.
  Message created(Message::channelCreated);
  created.channelId = 5;
  EXPECT_TRUE(Hub::get().send(serverAddress, got.from, created));
  pump();
  const std::vector<wire::Frame> frames = framesWritten();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].kind, wire::message);
  EXPECT_EQ(frames[1].to, remoteClient);
  EXPECT_EQ(frames[1].message.kind, Message::channelCreated);
  EXPECT_EQ(frames[1].message.from, serverAddress);
  EXPECT_EQ(frames[1].message.channelId, 5u);
  close();
  Hub::get().detach(serverAddress);
}

TEST_F(PipeTest, TheHostSideRefusesWhatPassesItsLimitsWithTheSettingNamed) {
  auto server = std::make_shared<Recorder>();
  const Address serverAddress = Hub::get().attach(Hub::serverSide, server);
  const Address remoteClient = 78;
  auto create = [&](std::uint32_t channelId, Address to) {
    Message message(Message::createChannel);
    message.from = remoteClient;
    message.channelId = channelId;
    message.name = "pipe:limited";
    return wire::encodeMessage(to, message, SIZE_MAX);
  };
  auto request = [&](std::uint32_t requestId) {
    Message message(Message::request);
    message.from = remoteClient;
    message.channelId = 5;
    message.requestId = requestId;
    return wire::encodeMessage(serverAddress, message, SIZE_MAX);
  };
  struct Case {
    const char* what;
    std::size_t maxChannels;
    std::size_t maxPending;
    std::vector<Bytes> frames;
    std::size_t served;  // messages that reach the server context
    Message::Kind answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a channel past LANTRA_MAX_CHANNELS",
       1,
       4096,
       {create(5, serverAddress), create(6, serverAddress)},
       1,
       Message::channelNotCreated,
       "too many channels on one connection (LANTRA_MAX_CHANNELS=1)"},
      {"a request past LANTRA_MAX_PENDING_REQUESTS",
       4096,
       1,
       {create(5, serverAddress), request(1), request(2)},
       2,
       Message::response,
       "too many pending requests on one connection (LANTRA_MAX_PENDING_REQUESTS=1)"},
      {"a server context this host does not have",
       4096,
       4096,
       {create(5, 12345)},
       0,
       Message::channelNotCreated,
       "no server context 12345 here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.maxChannelsPerConnection = c.maxChannels;
    config.maxPendingPerConnection = c.maxPending;
    server->got.clear();
    open(true);
    std::vector<Bytes> frames = c.frames;
    frames.insert(frames.begin(), hello());
    testing::internal::CaptureStderr();
    feed(join(frames));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(server->got.size(), c.served);
    const std::vector<wire::Frame> written = framesWritten();
    ASSERT_EQ(written.size(), 2u);  // the hello and the refusal
    EXPECT_EQ(written[1].to, remoteClient);
    EXPECT_EQ(written[1].message.kind, c.answer);
    EXPECT_EQ(written[1].message.status.getMessage(), c.text);
    EXPECT_FALSE(connection->isClosed());
    close();
  }
  Hub::get().detach(serverAddress);
}

TEST_F(PipeTest, TheClientSideRelaysAClientsMessageToTheHostAndItsAnswerBack) {
  auto client = std::make_shared<Recorder>();
  const Address clientAddress = Hub::get().attach(Hub::clientSide, client);
  open(false);
  feed(hello());
  const Address remoteServer = 900;
  const Address proxy = connection->proxyFor(remoteServer);
  Message create(Message::createChannel);
  create.channelId = 6;
  create.name = "pipe:remote";
  EXPECT_TRUE(Hub::get().send(clientAddress, proxy, create));
  pump();
  std::vector<wire::Frame> frames = framesWritten();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, wire::hello);
  EXPECT_EQ(frames[1].to, remoteServer);
  EXPECT_EQ(frames[1].message.kind, Message::createChannel);
  EXPECT_EQ(frames[1].message.from, clientAddress);
  EXPECT_EQ(frames[1].message.name, "pipe:remote");
  // The host's answer reaches the client from the proxy.
  Message created(Message::channelCreated);
  created.from = remoteServer;
  created.channelId = 6;
  feed(wire::encodeMessage(clientAddress, created, SIZE_MAX));
  ASSERT_EQ(client->got.size(), 1u);
  EXPECT_EQ(client->got[0].kind, Message::channelCreated);
  EXPECT_EQ(client->got[0].from, proxy);
  EXPECT_EQ(client->got[0].channelId, 6u);
  close();
  Hub::get().detach(clientAddress);
}

TEST_F(PipeTest, AFrameLargerThanAReadIsAssembledAndWhatFollowsItGoesOn) {
  auto client = std::make_shared<Recorder>();
  const Address clientAddress = Hub::get().attach(Hub::clientSide, client);
  // A host's list of about 300 KiB, several reads and buffer growths long, then a message.
  wire::ListReplyFrame names;
  names.listId = 9;
  for (int i = 0; i < 3000; ++i)
    names.names.push_back("pipe:" + std::string(95, 'n') + std::to_string(i));
  Message created(Message::channelCreated);
  created.from = 900;
  created.channelId = 6;
  for (std::size_t chunk : {std::size_t(1000), SIZE_MAX}) {
    SCOPED_TRACE("reads of at most " + std::to_string(chunk) + " bytes");
    client->got.clear();
    open(false);
    feed(hello());
    const Address proxy = connection->proxyFor(900);
    Message create(Message::createChannel);
    create.channelId = 6;
    create.name = "pipe:remote";
    EXPECT_TRUE(Hub::get().send(clientAddress, proxy, create));
    pump();
    const Bytes list = wire::encodeListReply(names, network_->limits.maxFrameBytes);
    ASSERT_GT(list.size(), 4 * kReadChunk);
    // Behind a heart-beat in the same read, so that the list does not start the buffer.
    feed(join({wire::encodeHeartbeat(), list,
               wire::encodeMessage(clientAddress, created, SIZE_MAX)}),
         chunk);
    EXPECT_FALSE(connection->isClosed());
    ASSERT_EQ(client->got.size(), 1u);
    EXPECT_EQ(client->got[0].kind, Message::channelCreated);
    EXPECT_EQ(client->got[0].from, proxy);
    close();
  }
  Hub::get().detach(clientAddress);
}

}  // namespace
}  // namespace net
}  // namespace lantra
}  // namespace tarvic
