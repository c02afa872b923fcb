// The search datagrams over loopback. A test host (its own process, its own search port)
// serving Secho, Snever and Sfail is sent searches by hand from a raw socket; and this
// process, as a client, searches a fake host (a raw socket on 127.0.0.1) that answers as a
// test needs: late, twice, or not at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capturedStream.h"
#include "hostProcess.h"
#include "lantra/network.h"
#include "netWire.h"

namespace {

using namespace tarvic::lantra;
using nettest::HostProcess;
typedef std::vector<std::uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

// Each search sent by hand carries this value and the tests expect it back in the reply, which
// ties an answer to its search.
const std::uint64_t kNonce = 0x5e5e5e5e12345678ull;
// The fake answers carry this address too, and its length goes into the reply header size that
// TheAnswersToASearchNeverPassItsSize works out.
const std::string kHostAddress = "127.0.0.1";  // what the test host listens on

// A UDP socket on 127.0.0.1 at a free port, closed with the object.
class RawSocket {
 public:
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one. If a
  // step fails nothing is thrown: port_ stays 0, and the destructor still closes a descriptor that
  // was opened.
  RawSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~RawSocket() {
    if (fd_ >= 0)
      close(fd_);
  }
  int port() const { return port_; }

  void sendTo(const Bytes& bytes, int port) {
    sockaddr_in to = loopback(port);
    // ASSERT_EQ leaves only sendTo, not the test that called it, so after a failed send the test
    // runs on to its own receive with the failure already recorded.
    ASSERT_EQ(
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram within seconds (empty when none), and the port it came from.
  Bytes receive(double seconds, int* fromPort = nullptr) {
    pollfd entry{fd_, POLLIN, 0};
    // The wait is passed in whole milliseconds, so 0.5 becomes 500. A timeout and a poll error
    // both give an empty result, and fromPort then keeps the value it had.
    if (poll(&entry, 1, static_cast<int>(seconds * 1000)) != 1)
      return Bytes();
    // A datagram longer than this buffer would be cut to 4096 bytes without an error.
    Bytes bytes(4096);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t count =
        recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    // A failed receive and a datagram of no bytes both come out empty, just like a timeout, so
    // callers treat all three as "nothing came".
    bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (fromPort != nullptr)
      *fromPort = ntohs(from.sin_port);
    return bytes;
  }
  // Every datagram until none has come for quiet seconds.
  std::vector<Bytes> receiveAll(double first, double quiet) {
    std::vector<Bytes> all;
    // The first wait covers the time the host needs to begin answering. The quiet time starts
    // afresh after each datagram, so a steady stream is collected for longer than quiet seconds in
    // total.
    for (Bytes bytes = receive(first); !bytes.empty(); bytes = receive(quiet))
      all.push_back(bytes);
    return all;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  int fd_ = -1;
  int port_ = 0;
};

// The fake host this process's own searches go to; made before the network's first use.
RawSocket& fakeHost() {
  // The object is never deleted, so the socket stays open and its port stays taken until the
  // process ends, whichever tests or static objects finish first.
  static RawSocket* const socket = new RawSocket();
  return *socket;
}

class NetSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nettest::useOwnPorts(1.0);
    setenv("LANTRA_SEARCH_ADDRESSES", "127.0.0.1", 1);
    // fakeHost() opens its socket here, because its port has to be known before it can be set.
    // This runs once, ahead of the first test of the suite, so every find made in this process
    // goes to that one socket.
    setenv("LANTRA_SEARCH_PORT", std::to_string(fakeHost().port()).c_str(), 1);
  }

  // Starts the test host on a search port of its own; returns its TCP port.
  int startHost(const std::map<std::string, std::string>& extra = {}) {
    // The port is kept in searchPort_ because the tests send their searches there by hand, and
    // VendralFindAllListsBothHostsOfAName starts a second host on the same one.
    searchPort_ = nettest::freePort(SOCK_DGRAM);
    return startHostOn(host_, searchPort_, extra);
  }
  static int startHostOn(HostProcess& host, int searchPort,
                         const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> settings{{"LANTRA_SEARCH_PORT", std::to_string(searchPort)}};
    // Settings in extra are written last, so they win over the search port set above.
    for (const auto& setting : extra)
      settings[setting.first] = setting.second;
    // A function that returns a value can't use ASSERT, so a failed start is recorded here and the
    // caller still goes on with whatever port waitListening gave.
    EXPECT_TRUE(host.start(NET_TEST_HOST_PROGRAM, {"S"}, settings));
    const int port = host.waitListening();
    EXPECT_GT(port, 0) << host.seen();
    return port;
  }

  // A version-2 search of the served names (ids 1, 2, 3) among unserved ones.
  static wire::SearchBatch searchOf(std::size_t served, std::size_t unserved, bool padded) {
    // The id of a served name is its index plus one: Secho 1, Snever 2, Sfail 3. Callers must not
    // ask for more than these three.
    const char* const names[] = {"Secho", "Snever", "Sfail"};
    wire::SearchBatch batch;
    batch.nonce = kNonce;
    // Unserved ids start at 100 and so can't meet the ids 1 to 3. With 12 unserved and 3 served
    // names, Secho follows unserved0, Snever follows unserved4 and Sfail follows unserved8, so the
    // host has to look past names it doesn't know to find them.
    for (std::size_t i = 0; i < unserved; ++i) {
      batch.entries.push_back(
          wire::SearchEntry{static_cast<std::uint32_t>(100 + i), "unserved" + std::to_string(i)});
      if (i % 4 == 0 && i / 4 < served)
        batch.entries.push_back(
            wire::SearchEntry{static_cast<std::uint32_t>(i / 4 + 1), names[i / 4]});
    }
    // Adds the served names the loop above had no place for. That loop has one place for every
    // four unserved names, rounded up: 0 unserved gives 0 places, so all served names are added
    // here, while 12 gives (12 + 3) / 4 = 3 and nothing is left to add.
    for (std::size_t i = (unserved + 3) / 4; i < served; ++i)
      batch.entries.push_back(wire::SearchEntry{static_cast<std::uint32_t>(i + 1), names[i]});
    // The padding is worked out from the entries, so this has to come after the last one is added.
    if (padded)
      batch.padding = wire::searchPaddingFor(batch.entries);
    return batch;
  }

  // The test framework builds a new fixture for each test, so a host started through host_ and the
  // port peer_ sends from are not carried over from one test to the next.
  HostProcess host_;
  int searchPort_ = 0;
  RawSocket peer_;
};

TEST_F(NetSearchTest, ManyNamesInOneSearchAreFoundInOneAnswer) {
  const int port = startHost();
  const wire::SearchBatch search = searchOf(3, 40, true);
  const Bytes bytes = wire::encodeSearchBatch(search);
  ASSERT_LE(bytes.size(), wire::kMaxSearchBytes);
  peer_.sendTo(bytes, searchPort_);
  // Up to ten seconds for the first answer, then half a second of silence to show that the answer
  // was not split into a second datagram.
  const std::vector<Bytes> replies = peer_.receiveAll(10, 0.5);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(wire::datagramVersion(replies[0].data(), replies[0].size()), wire::kSearchVersion2);
  const wire::ReplyBatch reply = wire::decodeReplyBatch(replies[0].data(), replies[0].size());
  EXPECT_EQ(reply.nonce, kNonce);
  EXPECT_EQ(reply.port, port);
  std::set<std::uint32_t> ids;
  for (const wire::ReplyEntry& entry : reply.entries) {
    ids.insert(entry.searchId);
    EXPECT_NE(entry.serverId, 0u);
  }
  // Comparing whole sets catches a served name that is missing as well as an unserved one, id 100
  // or above, that was answered.
  EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 2, 3}));
}

TEST_F(NetSearchTest, TheAnswersToASearchNeverPassItsSize) {
  startHost();
  const struct {
    const char* what;
    std::size_t served, unserved;
    bool padded;
  } cases[] = {
      {"one short name, unpadded: no room for an answer", 1, 0, false},
      {"three short names, unpadded: room for two", 3, 0, false},
      {"three short names, padded", 3, 0, true},
      {"three among long unserved names, unpadded", 3, 12, false},
      {"three among a full datagram of names", 3, 70, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const Bytes bytes = wire::encodeSearchBatch(searchOf(row.served, row.unserved, row.padded));
    ASSERT_LE(bytes.size(), wire::kMaxSearchBytes);
    peer_.sendTo(bytes, searchPort_);
    std::size_t answers = 0, replied = 0;
    // The row with one served name expects no answer, so it waits one second instead of sitting
    // out the full ten.
    for (const Bytes& reply : peer_.receiveAll(row.served == 1 ? 1 : 10, 0.5)) {
      replied += reply.size();
      // Entries are summed over all replies, and so are the bytes, because the size limit is on
      // everything sent back for one search.
      answers += wire::decodeReplyBatch(reply.data(), reply.size()).entries.size();
    }
    EXPECT_LE(replied, bytes.size());
    // Every answer that fits is sent: a search too small for one gets none.
    const std::size_t header = wire::replyBatchBytes(kHostAddress.size(), 0);
    // The comparison keeps the unsigned subtraction from wrapping when the search is smaller than
    // a bare reply header. The division rounds down: a search as long as the header plus two and a
    // half entries has room for 2, so of three served names min(2, 3) = 2 are expected. One header
    // is counted, which means the answers have to share a datagram.
    const std::size_t room =
        bytes.size() > header ? (bytes.size() - header) / wire::kReplyEntryBytes : 0;
    EXPECT_EQ(answers, std::min(room, row.served));
  }
}

TEST_F(NetSearchTest, OneSourceIsAnsweredAtMostItsRateASecond) {
  startHost({{"LANTRA_SEARCH_ANSWERS_PER_SECOND", "3"}});
  // This has to be well above the upper bound of 6 checked below, or the test would pass with no
  // limit at work.
  const int sent = 20;
  for (int i = 0; i < sent; ++i) {
    wire::SearchDatagram search{kNonce, static_cast<std::uint32_t>(i + 1), "Secho"};
    peer_.sendTo(wire::encodeSearchDatagram(search), searchPort_);
  }
  // A version 1 reply holds one answer, so counting datagrams counts answers.
  const std::size_t answered = peer_.receiveAll(10, 0.5).size();
  // Three a second; the searches may fall into two seconds of the host's count.
  EXPECT_GE(answered, 3u);
  EXPECT_LE(answered, 6u);
}

TEST_F(NetSearchTest, AVersionOneSearchIsAnsweredInVersionOne) {
  const int port = startHost();
  wire::SearchDatagram search{kNonce, 77, "Secho"};
  peer_.sendTo(wire::encodeSearchDatagram(search), searchPort_);
  const Bytes bytes = peer_.receive(10);
  ASSERT_FALSE(bytes.empty());
  // The version is checked before decoding because the two versions have different layouts. A
  // version 1 reply carries its single search id in the datagram itself, not in a list of entries.
  ASSERT_EQ(wire::datagramVersion(bytes.data(), bytes.size()), wire::kVersion);
  const wire::ReplyDatagram reply = wire::decodeReplyDatagram(bytes.data(), bytes.size());
  EXPECT_EQ(reply.nonce, kNonce);
  EXPECT_EQ(reply.searchId, 77u);
  EXPECT_EQ(reply.port, port);
  EXPECT_EQ(reply.address, kHostAddress);
}

TEST_F(NetSearchTest, AReceiveBufferTheKernelCannotGiveIsSaidOnce) {
  const std::string huge = "1073741824";
  std::ifstream limit("/proc/sys/net/core/rmem_max");
  std::size_t rmemMax = 0;
  // The test needs a kernel limit below the size asked for. It is skipped when the limit can't be
  // read, and also when the limit is high enough for the kernel to grant the whole buffer, as
  // there would be nothing to report.
  if (!(limit >> rmemMax) || rmemMax >= std::stoull(huge))
    GTEST_SKIP() << "net.core.rmem_max allows " << huge << " bytes";
  startHost({{"LANTRA_SEARCH_BUFFER_BYTES", huge}});
  // The host's search answers open its other search socket: a second chance to repeat.
  peer_.sendTo(wire::encodeSearchDatagram({kNonce, 1, "Secho"}), searchPort_);
  // Waiting for this answer also makes sure the host has handled the search before its output is
  // read below.
  EXPECT_FALSE(peer_.receive(10).empty());
  const std::string seen = host_.seen();
  const std::string::size_type first = seen.find("net.core.rmem_max");
  ASSERT_NE(first, std::string::npos) << seen;
  EXPECT_NE(seen.find(huge), std::string::npos) << seen;
  // Looking from one past the first match finds a second mention anywhere later in the output.
  EXPECT_EQ(seen.find("net.core.rmem_max", first + 1), std::string::npos) << seen;
}

// What this process's search sends the fake host: the search id of name in each datagram.
std::uint32_t idOf(const Bytes& bytes, const std::string& name) {
  // Zero means "not found", here and for a name that isn't listed. TheNamesOfOneFindShareADatagram
  // passes empty bytes before its first receive and relies on getting 0 for them.
  if (wire::datagramVersion(bytes.data(), bytes.size()) != wire::kSearchVersion2)
    return 0;
  for (const wire::SearchEntry& entry :
       wire::decodeSearchBatch(bytes.data(), bytes.size(), {}).entries) {
    if (entry.name == name)
      return entry.searchId;
  }
  return 0;
}

std::uint64_t nonceOf(const Bytes& bytes) {
  return wire::decodeSearchBatch(bytes.data(), bytes.size(), {}).nonce;
}

Bytes answer(std::uint64_t nonce, std::uint32_t searchId, int port) {
  wire::ReplyBatch reply;
  reply.nonce = nonce;
  reply.port = static_cast<std::uint16_t>(port);
  reply.address = kHostAddress;
  // The tests that use this compare only address and port, so the server id can be the same for
  // every fake host. The hosts are told apart by the port in the reply, not by the socket that
  // sent it.
  reply.entries.push_back(wire::ReplyEntry{searchId, 5});
  return wire::encodeReplyBatch(reply);
}

// The searches for name that reach the fake host within seconds, and where they came from.
struct Searches {
  // Grows in step with at: entry i of both describes the same datagram. The nonce and port below
  // are those of the latest one.
  std::vector<std::uint32_t> ids;
  std::vector<Clock::time_point> at;  // when each came
  std::uint64_t nonce = 0;
  int port = 0;
};
Searches searchesFor(const std::string& name, std::size_t rounds, double seconds) {
  Searches seen;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  // The deadline is looked at between receives, so the call can run up to half a second past it.
  // Fewer ids than rounds means that time ran out, which callers have to check before indexing.
  while (seen.ids.size() < rounds && Clock::now() < deadline) {
    int from = 0;
    const Bytes bytes = fakeHost().receive(0.5, &from);
    // The fake host's socket is shared by the whole suite, so searches for other names may still
    // be waiting in it. They give id 0 and are passed over.
    const std::uint32_t id = bytes.empty() ? 0 : idOf(bytes, name);
    if (id != 0) {
      seen.ids.push_back(id);
      seen.at.push_back(Clock::now());
      seen.nonce = nonceOf(bytes);
      seen.port = from;
    }
  }
  return seen;
}

TEST_F(NetSearchTest, ANameKeepsItsIdAndALateAnswerToAnEarlierRoundIsTaken) {
  // The find blocks until it is answered, so it runs on its own thread while this one plays the
  // host. If an assertion ends the test early, the future's destructor still waits for the find to
  // return.
  auto found = std::async(std::launch::async, [] { return findRemote("Lname", 20); });
  const Searches seen = searchesFor("Lname", 3, 10);
  ASSERT_EQ(seen.ids.size(), 3u);
  EXPECT_EQ(seen.ids[1], seen.ids[0]);
  EXPECT_EQ(seen.ids[2], seen.ids[0]);
  RawSocket answering;
  // Three rounds have gone out by now, and this answers with the id seen in the first. It comes
  // from a socket the search was not sent to, so the find must match it by what it holds and not
  // by its source port.
  answering.sendTo(answer(seen.nonce, seen.ids[0], 4242), seen.port);
  EXPECT_EQ(found.get(), kHostAddress + ":4242");
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The first search goes at once; the retries of an unanswered name wait 100 ms, then twice
// as long each time.
TEST_F(NetSearchTest, RetriesOfANameBackOffFromAbout100Milliseconds) {
  // Taken before the thread is started, so the first gap checked below includes the start of the
  // thread.
  const Clock::time_point start = Clock::now();
  auto found = std::async(std::launch::async, [] { return findRemote("Pname", 20); });
  const Searches seen = searchesFor("Pname", 4, 10);
  ASSERT_EQ(seen.ids.size(), 4u);
  EXPECT_LT(secondsBetween(start, seen.at[0]), 1.0);
  // The waits of 100, 200 and 400 ms less 10 ms each. Times are taken when a search is read, so
  // one read a little late shortens the gap to the next. There is no upper bound, so a slow
  // machine that stretches a gap doesn't fail the test.
  const double least[] = {0.09, 0.19, 0.39};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_GE(secondsBetween(seen.at[i], seen.at[i + 1]), least[i]) << "retry " << i + 1;
  RawSocket answering;
  answering.sendTo(answer(seen.nonce, seen.ids[0], 4343), seen.port);
  EXPECT_EQ(found.get(), kHostAddress + ":4343");
}

// One find of many names sends them in one datagram, and one answer finds them all.
TEST_F(NetSearchTest, TheNamesOfOneFindShareADatagram) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i)
    names.push_back("Mname" + std::to_string(i));
  auto found = std::async(std::launch::async, [names] { return findRemoteNames(names, 20); });
  int from = 0;
  Bytes bytes;
  // Stops at the first datagram that holds the first name, which leaves from set to the port that
  // sent it. Twenty waits of half a second give up after about ten seconds of silence.
  for (int i = 0; i < 20 && idOf(bytes, names[0]) == 0; ++i)
    bytes = fakeHost().receive(0.5, &from);
  ASSERT_NE(idOf(bytes, names[0]), 0u) << "no search for " << names[0];
  wire::ReplyBatch reply;
  reply.nonce = nonceOf(bytes);
  reply.port = 4444;
  reply.address = kHostAddress;
  for (const std::string& name : names) {
    // An id of 0 means the name was left for another datagram. EXPECT lets the loop go on, so
    // every name left out is reported.
    const std::uint32_t id = idOf(bytes, name);
    EXPECT_NE(id, 0u) << name << " not in the first datagram";
    reply.entries.push_back(wire::ReplyEntry{id, 5});
  }
  RawSocket answering;
  answering.sendTo(wire::encodeReplyBatch(reply), from);
  const std::vector<std::vector<FoundHost>> where = found.get();
  // Results are matched to names by position, so the sizes have to agree before the loop below
  // indexes both.
  ASSERT_EQ(where.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(where[i].size(), 1u) << names[i];
    EXPECT_EQ(where[i][0].host, kHostAddress + ":4444");
    EXPECT_EQ(where[i][0].by, FoundBy::search);
  }
}

std::size_t countOf(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  // Each search starts one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (std::string::size_type at = text.find(word); at != std::string::npos;
       at = text.find(word, at + 1))
    ++count;
  return count;
}

// A find that the fake host answers at port; returns what the find returned.
std::string findAnswered(const std::string& name, int port, RawSocket& from) {
  auto found = std::async(std::launch::async, [name] { return findRemote(name, 20); });
  const Searches seen = searchesFor(name, 1, 10);
  // The text returned here can't equal the address a caller expects, so the caller's comparison
  // fails and shows the reason. Leaving early still waits for the find to end, because the
  // future's destructor blocks.
  if (seen.ids.empty())
    return "no search for " + name;
  from.sendTo(answer(seen.nonce, seen.ids[0], port), seen.port);
  return found.get();
}

TEST_F(NetSearchTest, TwoHostsAnsweringOneNameAreSaidOnceAndTheFirstIsKept) {
  CapturedStream errors(STDERR_FILENO);
  // The second round repeats the same clash with the same two addresses, so a report made once per
  // find would be counted twice below.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto found = std::async(std::launch::async, [] { return findRemote("Dname", 20); });
    const Searches seen = searchesFor("Dname", 1, 10);
    ASSERT_EQ(seen.ids.size(), 1u);
    RawSocket first, second;
    first.sendTo(answer(seen.nonce, seen.ids[0], 1111), seen.port);
    // The find has returned with the first answer before the second host sends its own, so the
    // clash has to be noticed after the name is already settled.
    EXPECT_EQ(found.get(), kHostAddress + ":1111");
    second.sendTo(answer(seen.nonce, seen.ids[0], 2222), seen.port);
    // Answers are taken in the order they came: once a later find is answered, the second
    // host's answer has been read.
    EXPECT_EQ(findAnswered("Dlater" + std::to_string(round), 3333, first), kHostAddress + ":3333");
  }
  const std::string text = errors.finish();
  // The names used to flush the answers begin with "Dlater" and don't contain "Dname", so a
  // mention of them doesn't add to this count.
  EXPECT_EQ(countOf(text, "Dname"), 1u) << text;
  EXPECT_NE(text.find("127.0.0.1:1111"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1:2222"), std::string::npos) << text;
}

TEST_F(NetSearchTest, FindAllListsEveryHostThatAnswers) {
  auto found = std::async(std::launch::async, [] { return findRemoteAll("Aname", 2); });
  const Searches seen = searchesFor("Aname", 1, 10);
  ASSERT_EQ(seen.ids.size(), 1u);
  RawSocket first, second;
  first.sendTo(answer(seen.nonce, seen.ids[0], 1111), seen.port);
  second.sendTo(answer(seen.nonce, seen.ids[0], 2222), seen.port);
  // The first host answers again, and the list below must still hold it once, with the hosts in
  // the order their first answers came.
  first.sendTo(answer(seen.nonce, seen.ids[0], 1111), seen.port);
  EXPECT_EQ(found.get(),
            (std::vector<std::string>{kHostAddress + ":1111", kHostAddress + ":2222"}));
}

TEST_F(NetSearchTest, VendralFindAllListsBothHostsOfAName) {
  const int first = startHost();
  HostProcess other;
  // Both hosts listen for searches on the same UDP port and serve the same names, so only their
  // TCP ports tell them apart in the output.
  const int second = startHostOn(other, searchPort_);
  ASSERT_NE(first, second);
  HostProcess cli;
  ASSERT_TRUE(cli.start(VENDRAL_PROGRAM, {"find", "--all", "--timeout", "1.5", "Secho"},
                        {{"LANTRA_SEARCH_PORT", std::to_string(searchPort_)},
                         {"LANTRA_SEARCH_ADDRESSES", "127.255.255.255"}}));
  EXPECT_EQ(cli.finish(), 0) << cli.seen();
  for (int port : {first, second})
    EXPECT_NE(cli.seen().find("Secho 127.0.0.1:" + std::to_string(port) + " (search)\n"),
              std::string::npos)
        << cli.seen();
}

TEST_F(NetSearchTest, AHostSaysOnceThatAnotherHostServesItsNames) {
  const std::string searchPort = std::to_string(nettest::freePort(SOCK_DGRAM));
  const std::map<std::string, std::string> settings{{"LANTRA_SEARCH_PORT", searchPort},
                                                    {"LANTRA_SEARCH_ADDRESSES", "127.255.255.255"}};
  HostProcess first, second;
  // The loop waits for the first host to listen before it starts the second, so the second comes
  // up where its names are already served and is the one expected to say so.
  for (HostProcess* host : {&first, &second}) {
    ASSERT_TRUE(host->start(DRAVSH_PROGRAM, {}, settings));
    host->send("load libvendralExamples.so\nload libvendralTools.so\nstartPVServiceChannel");
    ASSERT_GT(host->waitListening(), 0) << host->seen();
  }
  const std::string said = second.waitFor("is also served by 127.0.0.1:", 15);
  ASSERT_NE(said, "") << second.seen();
  // Each of its names is answered by the first host; the line is said once.
  second.waitFor("never printed", 2.5);
  // The wait above looks for text that isn't expected, so it runs its full 2.5 seconds and gives a
  // repeated line time to appear before this count.
  EXPECT_EQ(countOf(second.seen(), "is also served by"), 1u) << second.seen();
}

}  // namespace
