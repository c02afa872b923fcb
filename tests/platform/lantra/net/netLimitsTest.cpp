// What a peer's bad input costs a host, and the settings that say where it listens: the log
// limit on its own, then a test host flooded by a raw peer on loopback, a dravsh host told to
// listen where it cannot, and a client whose first frames wait behind its hello.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hostProcess.h"
#include "netLogLimit.h"
#include "netWire.h"

namespace {

using namespace tarvic::lantra;
using nettest::HostProcess;
typedef std::map<std::string, std::string> Settings;
typedef std::chrono::steady_clock Clock;
typedef std::vector<std::uint8_t> Bytes;

std::vector<std::string> linesWith(const std::string& text, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(word) != std::string::npos)
      lines.push_back(line);
  return lines;
}

TEST(LogLimit, AFewLinesInFullThenOneCountASecondPerPeer) {
  LogLimit limit(3, 2, 10);
  const Clock::time_point start = Clock::now();
  auto at = [start](double seconds) {
    return start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  int shown = 0;
  for (int i = 0; i < 100; ++i)
    shown += limit.allow("10.0.0.1", at(0)) ? 1 : 0;
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(limit.suppressed(), 97u);
  // Another peer has its own few; past the bound on peers, new ones share one.
  EXPECT_TRUE(limit.allow("10.0.0.2", at(0)));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(limit.allow("10.0.0." + std::to_string(3 + i), at(0)));
  EXPECT_FALSE(limit.allow("10.0.0.9", at(0)));
  EXPECT_TRUE(limit.due(at(0.5)).empty());  // not yet a second
  const std::vector<std::string> lines = limit.due(at(1));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "10.0.0.1: 97 more refusals not shown");
  EXPECT_EQ(lines[1], "other peers: 1 more refusal not shown");
  EXPECT_TRUE(limit.due(at(2)).empty());  // nothing more since
  EXPECT_FALSE(limit.allow("10.0.0.1", at(3)));
  // The last count was two seconds ago: this one may go at once.
  EXPECT_EQ(limit.due(at(3)), std::vector<std::string>{"10.0.0.1: 1 more refusal not shown"});
  // A peer quiet for long starts again with its few in full.
  limit.due(at(20));
  EXPECT_TRUE(limit.allow("10.0.0.1", at(20)));
  EXPECT_EQ(peerHost("127.0.0.1:4000"), "127.0.0.1");
  EXPECT_EQ(peerHost("[::1]:4000"), "::1");
}

using nettest::connectLoopback;
using nettest::sendAll;

// Reads until the host closes or seconds pass; returns what came and whether it closed.
std::pair<std::string, bool> readToEnd(int fd, double seconds) {
  std::string got;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  while (Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0)
      continue;
    char buffer[65536];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0)
      return {got, true};
    got.append(buffer, static_cast<std::size_t>(count));
  }
  return {got, false};
}

// The frames in bytes read from a host, from the first on.
std::vector<wire::Frame> framesIn(const std::string& bytes) {
  std::vector<wire::Frame> frames;
  wire::Limits limits;
  const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t at = 0;
  while (bytes.size() - at >= wire::kHeaderBytes) {
    const std::size_t size = wire::frameSize(data + at, limits);
    if (bytes.size() - at < size)
      break;
    frames.push_back(wire::decodeFrame(data + at, size, limits));
    at += size;
  }
  return frames;
}

Bytes hello() {
  wire::Hello hello;
  hello.heartbeatMs = 5000;
  hello.software = "netLimitsTest";
  return wire::encodeHello(hello);
}

// A frame the host refuses and goes on: a channel for a server context it does not have.
Bytes refusedFrame(std::uint32_t channel) {
  tarvic::lantra::Message message(tarvic::lantra::Message::createChannel);
  message.from = 7;
  message.channelId = channel;
  message.name = "x";
  return wire::encodeMessage(999999, message, SIZE_MAX);
}

class NetLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nettest::useOwnPorts(5); }

  int startHost(HostProcess& host, const Settings& settings) {
    EXPECT_TRUE(host.start(NET_TEST_HOST_PROGRAM, {"L"}, settings));
    const int port = host.waitListening();
    EXPECT_GT(port, 0) << host.seen();
    return port;
  }

  // The lines about 127.0.0.1 a host wrote in full, and the refusals its counts add, once
  // the count has come (it comes within a second or two of the flood).
  struct Logged {
    std::size_t full = 0;
    unsigned long hidden = 0;
  };
  Logged logged(HostProcess& host, const std::string& about) {
    const std::string more = "lantra: 127.0.0.1: ";
    if (host.seen().find(more) == std::string::npos)
      host.waitFor(more, 10);
    Logged result;
    result.full = linesWith(host.seen(), about).size();
    for (const std::string& line : linesWith(host.seen(), more))
      result.hidden += std::strtoul(line.c_str() + more.size(), nullptr, 10);
    return result;
  }
};

TEST_F(NetLimitsTest, AFloodOfRefusedFramesIsAFewLinesAndEndsAfterTheRefusalsInARow) {
  HostProcess host;
  const int port = startHost(host, {{"LANTRA_MAX_REFUSALS", "20"}});
  ASSERT_GT(port, 0);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  Bytes flood = hello();
  for (std::uint32_t i = 1; i <= 2000; ++i) {
    const Bytes frame = refusedFrame(i);
    flood.insert(flood.end(), frame.begin(), frame.end());
  }
  sendAll(fd, flood);
  const auto got = readToEnd(fd, 30);
  ::close(fd);
  EXPECT_TRUE(got.second) << "the connection stayed open";
  std::size_t answers = 0;
  std::string error;
  for (const wire::Frame& frame : framesIn(got.first)) {
    if (frame.kind == wire::message)
      ++answers;
    else if (frame.kind == wire::error)
      error = frame.errorText;
  }
  EXPECT_EQ(answers, 20u);  // each refused one answered, up to the one that ended it
  EXPECT_EQ(error, "20 frames refused in a row (LANTRA_MAX_REFUSALS=20)");
  // 20 refusals and the closing line: a few in full, the rest counted.
  const Logged refusals = logged(host, "which this host does not have");
  const std::size_t closing = linesWith(host.seen(), "closed: 20 frames refused in a row").size();
  EXPECT_LE(refusals.full + closing, 5u) << host.seen();
  EXPECT_EQ(refusals.full + closing + refusals.hidden, 21u) << host.seen();
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

// Frames the host takes between refused ones start the count again.
TEST_F(NetLimitsTest, AFrameTakenBetweenRefusalsStartsTheCountAgain) {
  HostProcess host;
  const int port = startHost(host, {{"LANTRA_MAX_REFUSALS", "10"}});
  ASSERT_GT(port, 0);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  Bytes frames = hello();
  std::uint32_t channel = 0;
  for (int run = 0; run < 5; ++run) {
    for (int i = 0; i < 9; ++i) {
      const Bytes frame = refusedFrame(++channel);
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
    const Bytes beat = wire::encodeHeartbeat();
    frames.insert(frames.end(), beat.begin(), beat.end());
  }
  const Bytes list = wire::encodeList(42);
  frames.insert(frames.end(), list.begin(), list.end());
  sendAll(fd, frames);
  // Still open: the list is answered after the 45 refusals.
  bool listed = false;
  std::string got;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (!listed && Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0)
      continue;
    char buffer[65536];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0)
      break;
    got.append(buffer, static_cast<std::size_t>(count));
    for (const wire::Frame& frame : framesIn(got))
      listed = listed || (frame.kind == wire::listReply && frame.listReply.listId == 42);
  }
  EXPECT_TRUE(listed) << host.seen();
  ::close(fd);
  EXPECT_TRUE(linesWith(host.seen(), "in a row").empty()) << host.seen();
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

TEST_F(NetLimitsTest, FloodsOfHandshakesAndDatagramsAreAFewLinesEach) {
  struct Case {
    const char* what;
    const char* line;  // in each line in full
  } cases[] = {
      {"TLS handshakes on a plain port", "a TLS client on this plain port"},
      {"search datagrams with an over-long name", "refused a search datagram from 127.0.0.1"},
  };
  const int kFlood = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess host;
    const int searchPort = nettest::freePort(SOCK_DGRAM);
    const int port = startHost(
        host, {{"LANTRA_MAX_NAME_BYTES", "8"}, {"LANTRA_SEARCH_PORT", std::to_string(searchPort)}});
    ASSERT_GT(port, 0);
    if (c.line[0] == 'a') {
      // The first bytes of a TLS client hello.
      const Bytes clientHello{22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3};
      for (int i = 0; i < kFlood; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        sendAll(fd, clientHello);
        EXPECT_TRUE(readToEnd(fd, 30).second);
        ::close(fd);
      }
    } else {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(searchPort));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      wire::SearchDatagram search;
      search.nonce = 1;
      search.name = "a name of more than eight bytes";
      const Bytes datagram = wire::encodeSearchDatagram(search);
      for (int i = 0; i < kFlood; ++i) {
        ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<sockaddr*>(&to), sizeof to);
        (void)sent;
        usleep(1000);  // kept below what the socket's buffer holds
      }
      ::close(fd);
    }
    const Logged lines = logged(host, c.line);
    EXPECT_GE(lines.full, 1u) << host.seen();
    EXPECT_LE(lines.full, 5u) << host.seen();
    EXPECT_LE(lines.full + lines.hidden, static_cast<unsigned long>(kFlood)) << host.seen();
    EXPECT_GT(lines.hidden, 0u) << host.seen();
    EXPECT_EQ(host.finish(), 0) << host.seen();
  }
}

// A dravsh host under a service manager, told to listen where it cannot: one line naming the
// setting, exit 1, and never READY (nor a port elsewhere).
TEST_F(NetLimitsTest, AListenSettingThatCannotBeUsedEndsAServingHostBeforeReady) {
  const std::string dir = ::testing::TempDir();
  const std::string script = dir + "netLimitsTestServe.dravsh";
  const std::string rules = dir + "netLimitsTestBad.rules";
  std::ofstream(script) << "load libvendralExamples.so\nstartPVServiceChannel\n";
  std::ofstream(rules) << "allow * *\npermit * *\n";
  struct Case {
    const char* what;
    Settings settings;
    std::string says;  // in the one line
  } cases[] = {
      {"a port out of range",
       {{"LANTRA_SERVER_PORT", "99999"}},
       "dravsh: cannot serve: cannot listen: LANTRA_SERVER_PORT=99999 is not a port between 0 and "
       "65535"},
      {"a port that is not a number",
       {{"LANTRA_SERVER_PORT", "http"}},
       "LANTRA_SERVER_PORT=http is not a port"},
      // Documentation address: nothing is sent to it, its bind fails.
      {"an address not of this machine",
       {{"LANTRA_SERVER_ADDRESS", "192.0.2.1"}},
       "(LANTRA_SERVER_ADDRESS=192.0.2.1, LANTRA_SERVER_PORT=0)"},
      {"an address that is not one",
       {{"LANTRA_SERVER_ADDRESS", "nowhere"}},
       "LANTRA_SERVER_ADDRESS=nowhere is not a numeric address"},
      {"a bad line in the access file",
       {{"LANTRA_ACCESS_FILE", rules}},
       rules + ":2: unknown verb 'permit'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string notify = dir + "netLimitsTest.notify";
    ::unlink(notify.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(notify.size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notify.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Settings settings = c.settings;
    settings["NOTIFY_SOCKET"] = notify;
    HostProcess host;
    ASSERT_TRUE(host.start(DRAVSH_PROGRAM, {"--serve", script}, settings));
    EXPECT_EQ(host.finish(30), 1) << host.seen();
    std::vector<std::string> all;
    std::istringstream in(host.seen());
    for (std::string line; std::getline(in, line);)
      if (!line.empty())
        all.push_back(line);
    ASSERT_EQ(all.size(), 1u) << host.seen();
    EXPECT_NE(all[0].find(c.says), std::string::npos) << all[0];
    std::string told;
    char buffer[4096];
    for (ssize_t count; (count = ::recv(listener, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      told.append(buffer, static_cast<std::size_t>(count));
    EXPECT_EQ(told.find("READY=1"), std::string::npos) << told;
    ::close(listener);
    ::unlink(notify.c_str());
  }
}

// All connections together may queue no more than the total: a peer that does not read is
// closed at it, long before its own bound.
TEST_F(NetLimitsTest, APeerThatDoesNotReadIsClosedAtTheTotalQueueBound) {
  HostProcess host;
  const int port = startHost(host, {{"LANTRA_MAX_QUEUED_TOTAL_BYTES", "4096"}});
  ASSERT_GT(port, 0);
  const int fd = connectLoopback(port, 4096);
  ASSERT_GE(fd, 0);
  sendAll(fd, hello());
  Bytes lists;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const Bytes list = wire::encodeList(i);
    lists.insert(lists.end(), list.begin(), list.end());
  }
  // Lists until the host closes the connection: their answers pile up on the host.
  bool closed = false;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (!closed && Clock::now() < deadline) {
    if (::send(fd, lists.data(), lists.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK)
      closed = true;
    pollfd entry{fd, POLLRDHUP, 0};
    closed = closed || ::poll(&entry, 1, 10) > 0;
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_NE(host.waitFor("(LANTRA_MAX_QUEUED_TOTAL_BYTES=4096)", 10), "") << host.seen();
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

// A client's first frames wait behind its hello while it connects: a queue bound smaller
// than they are does not refuse them.
TEST_F(NetLimitsTest, AFrameBehindOnlyAHelloIsNeverRefusedByTheQueueBound) {
  HostProcess host;
  const int port = startHost(host, {});
  ASSERT_GT(port, 0);
  HostProcess client;
  ASSERT_TRUE(client.start(
      VENDRAL_PROGRAM, {"call", "--timeout=20", "Lecho", "a=1"},
      {{"LANTRA_SERVERS", "127.0.0.1:" + std::to_string(port)}, {"LANTRA_MAX_QUEUED_BYTES", "1"}}));
  client.waitFor(std::string(1, '\0'), 40);
  EXPECT_EQ(client.finish(40), 0) << client.seen();
  EXPECT_EQ(client.seen().find("not reading"), std::string::npos) << client.seen();
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

}  // namespace
