// The directory against a real etcd: hosts register names on leases, clients look them up,
// and the failures a facility meets (a host that dies, etcd away, auth) end as one line.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "directory.h"
#include "directoryHostThread.h"
#include "etcdProcess.h"

namespace tarvic {
namespace lantra {
namespace {

using Clock = std::chrono::steady_clock;
using test::EtcdProcess;

// Uses the steady clock, so a change of the system time cannot bend the bounds the tests put on
// elapsed time.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets just the endpoints and the time-out; the other fields, such as prefix, maxTxnOps,
// tlsRequired and the credentials, keep their defaults until a test assigns them.
DirectorySettings settingsFor(const std::vector<std::string>& endpoints, double timeout = 10) {
  DirectorySettings settings;
  settings.endpoints = endpoints;
  settings.timeoutSeconds = timeout;
  return settings;
}

// The port is plain data in the directory: nothing in these tests connects to it, so no server has
// to listen there.
DirectoryEntry hostAt(int port, std::uint64_t serverId) {
  return {"127.0.0.1", port, serverId};
}

void expectOneLine(const std::string& error) {
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Looks names up until found(entries of names[0]) holds, for at most limit seconds.
template <typename Done>
std::vector<DirectoryEntry> waitFor(DirectoryClient& client, const std::string& name, double limit,
                                    Done done) {
  // The limit is tested before each look-up and not during one, so a look-up in progress can run
  // past it by up to the client's own time-out.
  auto start = Clock::now();
  std::vector<std::vector<DirectoryEntry>> found;
  std::string error;
  while (secondsSince(start) < limit) {
    // A failed look-up counts as "not yet" and is tried again. The && also keeps done from reading
    // found[0] when the look-up failed and found may still be empty.
    if (client.lookup({name}, &found, &error) && done(found[0]))
      return found[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // When time runs out, the entries last found come back although done rejected them. Callers
  // therefore have to check the result again, as hasOne(waitFor(...)) does.
  return found.empty() ? std::vector<DirectoryEntry>() : found[0];
}

// GoogleTest builds a new fixture for each test, so each one has an EtcdProcess of its own. The
// hosts and clients are locals of the test body and are destroyed before etcd_ is.
class DirectoryEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on a started
    // etcd. The same holds for the ASSERT on start below.
    if (test::findProgram("etcd").empty()) {
      GTEST_SKIP() << "no etcd on PATH (the Debian package etcd-server)";
    }
    std::string error;
    ASSERT_TRUE(etcd_.start(&error)) << error;
  }
  DirectorySettings settings(double timeout = 10) { return settingsFor({etcd_.url()}, timeout); }

  EtcdProcess etcd_;
};

// Follows one host through add and keepAlive, then reads its names with a separate client, so the
// answers must come from etcd and not from state the two share.
TEST_F(DirectoryEtcd, RegisterAndLookUp) {
  DirectoryHost host(settings(), hostAt(7311, 41), 30);
  std::string error;
  ASSERT_TRUE(host.add({"pump:speed", "pump:state"}, &error)) << error;
  EXPECT_TRUE(host.inStep());
  EXPECT_NE(host.lease(), 0);
  ASSERT_TRUE(host.keepAlive(&error)) << error;

  DirectoryClient client(settings());
  std::vector<std::vector<DirectoryEntry>> found;
  // The results stand in the order of the names asked for, not in key order. An unregistered name
  // is no error: it gets an empty list in its own place, here found[1].
  ASSERT_TRUE(client.lookup({"pump:state", "nobody", "pump:speed"}, &found, &error)) << error;
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], std::vector<DirectoryEntry>{hostAt(7311, 41)});
  EXPECT_TRUE(found[1].empty());
  EXPECT_EQ(found[2], std::vector<DirectoryEntry>{hostAt(7311, 41)});
  // A name that is a prefix of another finds only its own keys.
  ASSERT_TRUE(client.lookup({"pump"}, &found, &error)) << error;
  EXPECT_TRUE(found[0].empty());
}

TEST_F(DirectoryEtcd, ManyNamesInSeveralTransactions) {
  auto small = settings();
  // With at least one operation for each name, 50 names need at least eight transactions: seven
  // full ones hold 49, and one name is left over.
  small.maxTxnOps = 7;  // several batches of names each way
  DirectoryHost host(small, hostAt(7311, 1), 30);
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i)
    names.push_back("name" + std::to_string(i));
  std::string error;
  ASSERT_TRUE(host.add(names, &error)) << error;
  DirectoryClient client(small);
  std::vector<std::vector<DirectoryEntry>> found;
  // Added after the host registered its names, so it is unknown to etcd. It stands last, which
  // makes the look-up 51 names long and checks that results still line up after several batches.
  names.push_back("missing");
  ASSERT_TRUE(client.lookup(names, &found, &error)) << error;
  // The bound i + 1 < size leaves out the last name, "missing", which is checked on its own below.
  for (std::size_t i = 0; i + 1 < names.size(); ++i)
    EXPECT_EQ(found[i].size(), 1u) << names[i];
  EXPECT_TRUE(found.back().empty());
}

// Each key ends in the host's own host:port, so two hosts can hold one name side by side, and
// removing or revoking one must leave the other's key alone.
TEST_F(DirectoryEtcd, TwoHostsOfOneNameKeepTheirOwnKeys) {
  DirectoryHost first(settings(), hostAt(7311, 1), 30), second(settings(), hostAt(7312, 2), 30);
  std::string error;
  ASSERT_TRUE(first.add({"shared"}, &error)) << error;
  ASSERT_TRUE(second.add({"shared"}, &error)) << error;
  EXPECT_NE(first.keyOf("shared"), second.keyOf("shared"));

  DirectoryClient client(settings());
  std::vector<std::vector<DirectoryEntry>> found;
  ASSERT_TRUE(client.lookup({"shared"}, &found, &error)) << error;
  auto both = found[0];
  // The order of the entries under one name is not taken for granted, so they are sorted by port
  // before the comparison.
  std::sort(both.begin(), both.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.port < b.port; });
  EXPECT_EQ(both, (std::vector<DirectoryEntry>{hostAt(7311, 1), hostAt(7312, 2)}));

  ASSERT_TRUE(first.remove("shared", &error)) << error;
  ASSERT_TRUE(client.lookup({"shared"}, &found, &error)) << error;
  EXPECT_EQ(found[0], std::vector<DirectoryEntry>{hostAt(7312, 2)});
  // Registers the name once more so that revoke has a key to take away. Here the key goes with the
  // lease, where the step before deleted it by name.
  ASSERT_TRUE(first.add({"shared"}, &error)) << error;
  ASSERT_TRUE(first.revoke(5, &error)) << error;
  ASSERT_TRUE(client.lookup({"shared"}, &found, &error)) << error;
  EXPECT_EQ(found[0], std::vector<DirectoryEntry>{hostAt(7312, 2)});
}

TEST_F(DirectoryEtcd, ADeadHostsNamesGoWithItsLease) {
  DirectoryHost stays(settings(), hostAt(7312, 2), 60);
  std::string error;
  ASSERT_TRUE(stays.add({"ephemeral"}, &error)) << error;
  // Taken before the short-lived host exists, so the time measured covers its whole lease, and the
  // lower bound below cannot fail because the clock started late.
  auto start = Clock::now();
  {
    DirectoryHost dies(settings(), hostAt(7311, 1), 2);
    ASSERT_TRUE(dies.add({"ephemeral"}, &error)) << error;
  }  // gone without revoke, as a killed host
  DirectoryClient client(settings());
  // Both keys are there at first, so the wait is for the count to fall from two to one. On a
  // time-out both entries would come back and the comparison below would fail.
  auto left = waitFor(client, "ephemeral", 60, [](const std::vector<DirectoryEntry>& entries) {
    return entries.size() == 1;
  });
  double took = secondsSince(start);
  EXPECT_EQ(left, std::vector<DirectoryEntry>{hostAt(7312, 2)});
  EXPECT_GE(took, 1.0);  // not before its lease of 2 s could end
  EXPECT_LT(took, 60.0);
}

TEST_F(DirectoryEtcd, RevokeRemovesAtOnceEvenAfterStop) {
  // A lease of 60 s is far longer than the test should take, so names that are gone at the end
  // went through revoke and did not simply expire.
  DirectoryHost host(settings(), hostAt(7311, 1), 60);
  std::string error;
  ASSERT_TRUE(host.add({"a", "b"}, &error)) << error;
  // stop() ends ordinary calls for good, yet revoke must still get through: a host that shuts down
  // stops first and then takes its names back. The look-up of "c" shows that the refused add wrote
  // nothing.
  host.stop();
  EXPECT_FALSE(host.add({"c"}, &error));
  EXPECT_EQ(error, "directory: stopped");
  ASSERT_TRUE(host.revoke(5, &error)) << error;
  EXPECT_EQ(host.lease(), 0);

  DirectoryClient client(settings());
  std::vector<std::vector<DirectoryEntry>> found;
  ASSERT_TRUE(client.lookup({"a", "b", "c"}, &found, &error)) << error;
  for (const auto& entries : found)
    EXPECT_TRUE(entries.empty());
}

TEST_F(DirectoryEtcd, AnyNameRoundTripsAsOneSegment) {
  // A slash must be escaped to stay within one segment, and so must the percent sign: if "/"
  // became %2F but the name "%2F" were left as it is, both would share one key. The NUL name
  // passes its length, 3 + 1 + 4 = 8, because a plain C string would end at the NUL.
  const std::vector<std::string> names = {
      "plain",   "a/b",        "/",         "//lead",      "100%",
      "%2F",     "with space", "tab\there", "line\nbreak", std::string("nul\0byte", 8),
      "del\x7f", "\xc3\xbc",   "trailing/"};
  DirectoryHost host(settings(), hostAt(7311, 9), 30);
  std::string error;
  ASSERT_TRUE(host.add(names, &error)) << error;
  DirectoryClient client(settings());
  std::vector<std::vector<DirectoryEntry>> found;
  ASSERT_TRUE(client.lookup(names, &found, &error)) << error;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(found[i], std::vector<DirectoryEntry>{hostAt(7311, 9)}) << names[i];
  }
  // Read back from the keys alone: every key is prefix, one segment, '/', host:port.
  std::map<std::string, std::vector<DirectoryEntry>> all;
  ASSERT_TRUE(client.lookupAll(&all, &error)) << error;
  // Equal counts show that no two names fell onto one key and that none was split in two. This has
  // to come before the loop, since all[name] inserts an empty list for a name that is absent.
  ASSERT_EQ(all.size(), names.size());
  for (const auto& name : names)
    EXPECT_EQ(all[name].size(), 1u) << name;
  std::string out;
  // Asks etcd itself through etcdctl, so the escaped form of the key is checked without the
  // directory's own decoding. The path spells out the default prefix.
  ASSERT_TRUE(etcd_.etcdctl({"get", "--prefix", "--keys-only", "/vendral/names/a"}, &out));
  EXPECT_NE(out.find("/vendral/names/a%2Fb/127.0.0.1:7311"), std::string::npos) << out;
}

// An endpoint that takes connections into its backlog and never answers.
struct SilentListener {
  // Listens but never calls accept: the kernel completes the connection by itself, so a client can
  // connect and send its request and then waits for an answer that does not come.
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still zero, which lets the kernel choose a free one; getsockname then
    // reads back which. If any of the three calls fails, port stays 0, and that is what the tests
    // assert against before they use the URL.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  int fd = -1, port = 0;
};

// A refused connection must be reported at once by add, lookup and keepAlive alike. The time check
// at the end covers all three calls together and still has to stay below the time-out of a single
// one.
TEST(DirectoryUnreachable, NothingListeningFailsAtOnceWithOneLine) {
  std::string dead = "http://127.0.0.1:" + std::to_string(test::freePort());
  DirectoryHost host(settingsFor({dead}, 10), hostAt(7311, 1), 30);
  DirectoryClient client(settingsFor({dead}, 10));
  auto start = Clock::now();
  std::string error;
  EXPECT_FALSE(host.add({"x"}, &error));
  expectOneLine(error);
  EXPECT_NE(error.find("directory unreachable: " + dead), std::string::npos) << error;
  std::vector<std::vector<DirectoryEntry>> found;
  EXPECT_FALSE(client.lookup({"x"}, &found, &error));
  expectOneLine(error);
  EXPECT_FALSE(host.keepAlive(&error));
  expectOneLine(error);
  EXPECT_LT(secondsSince(start), 10.0);  // refused at once, well inside the time-out
}

TEST(DirectoryUnreachable, ASilentEndpointEndsAtTheTimeOut) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  DirectoryClient client(settingsFor({silent.url()}, 1));
  auto start = Clock::now();
  std::vector<std::vector<DirectoryEntry>> found;
  std::string error;
  EXPECT_FALSE(client.lookup({"x"}, &found, &error));
  double took = secondsSince(start);
  expectOneLine(error);
  // The lower bound shows that the call really waited for its time-out of 1 s and did not fail
  // early for another reason; it sits slightly below 1 to leave room for timer rounding.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 15.0);
}

TEST(DirectoryUnreachable, StopEndsACallInFlight) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  // With a time-out of 120 s, a return within 60 s can be due to stop() but not to the time-out.
  DirectoryClient client(settingsFor({silent.url()}, 120));
  auto start = Clock::now();
  // The pause gives the look-up time to be waiting on the silent endpoint, so stop() comes from
  // another thread while the call is in progress. The clock started before this thread did, hence
  // the lower bound of 0.25 s below.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.stop();
  });
  std::vector<std::vector<DirectoryEntry>> found;
  std::string error;
  EXPECT_FALSE(client.lookup({"x"}, &found, &error));
  double took = secondsSince(start);
  // Joined before the test can leave its scope: destroying a std::thread that is still joinable
  // ends the whole process.
  stopper.join();
  EXPECT_EQ(error, "directory: stopped");
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 60.0);
}

TEST_F(DirectoryEtcd, TheNextEndpointServesWhenOneFails) {
  SilentListener silent;
  std::string dead = "http://127.0.0.1:" + std::to_string(test::freePort());
  // The working endpoint stands last, so a call succeeds after getting past one that refuses and
  // one that stays silent. The client below has settings of its own and must do this again for
  // itself.
  std::vector<std::string> endpoints = {dead, silent.url(), etcd_.url()};
  // The silent one takes its share of the time-out, and leaves the rest to the next.
  DirectoryHost host(settingsFor(endpoints, 2), hostAt(7311, 1), 30);
  std::string error;
  ASSERT_TRUE(host.add({"x"}, &error)) << error;
  DirectoryClient client(settingsFor(endpoints, 2));
  std::vector<std::vector<DirectoryEntry>> found;
  ASSERT_TRUE(client.lookup({"x"}, &found, &error)) << error;
  EXPECT_EQ(found[0].size(), 1u);
}

TEST(DirectoryIpv6, AnIpv6Endpoint) {
  if (test::findProgram("etcd").empty())
    GTEST_SKIP() << "no etcd on PATH";
  if (!test::haveIpv6Loopback())
    GTEST_SKIP() << "no IPv6 loopback here";
  EtcdProcess etcd;
  // Has to come before start(), as the listening addresses are part of how etcd is launched.
  etcd.listenIpv6();
  std::string error;
  ASSERT_TRUE(etcd.start(&error)) << error;
  DirectoryHost host(settingsFor({etcd.url6()}), {"::1", 7311, 3}, 30);
  ASSERT_TRUE(host.add({"v6"}, &error)) << error;
  // The key puts the address in brackets so that the colon before the port can be told from those
  // of the address. The entry read back carries the bare "::1" again.
  EXPECT_NE(host.keyOf("v6").find("/[::1]:7311"), std::string::npos);
  DirectoryClient client(settingsFor({etcd.url6()}));
  std::vector<std::vector<DirectoryEntry>> found;
  ASSERT_TRUE(client.lookup({"v6"}, &found, &error)) << error;
  EXPECT_EQ(found[0], (std::vector<DirectoryEntry>{{"::1", 7311, 3}}));
}

struct TlsCase {
  const char* what;
  bool trusted;          // the directory trusts the CA that signed etcd's certificate
  bool clientCert;       // it shows a certificate of its own, which etcd asks for
  std::string expected;  // a part of the error, "" when it works
};

TEST(DirectoryTls, HttpsWithACertificateOnEachSide) {
  if (test::findProgram("etcd").empty())
    GTEST_SKIP() << "no etcd on PATH";
  EtcdProcess etcd;
  EtcdProcess::Tls files;
  std::string strangerCa, error;
  // Failing to make the certificates skips the test, as the cause lies in the machine's tools and
  // not in the directory.
  if (!etcd.makeTlsFiles(&files, &strangerCa, &error))
    GTEST_SKIP() << error;
  etcd.useTls(files);
  ASSERT_TRUE(etcd.start(&error)) << error;
  // Each failing case differs from the working one in a single respect, so its error can be put
  // down to that. An empty expected string marks the case that must succeed.
  const TlsCase cases[] = {
      {"trusted, with a certificate", true, true, ""},
      {"an unknown CA", false, true, "directory unreachable"},
      {"no certificate", true, false, "directory unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = settingsFor({etcd.url()}, 5);
    settings.tlsRequired = true;
    // The stranger's CA is a proper CA file that did not sign etcd's certificate, so the failure
    // comes from checking the certificate and not from reading the file.
    settings.caFile = c.trusted ? files.ca : strangerCa;
    if (c.clientCert) {
      settings.certFile = files.clientCert;
      settings.keyFile = files.clientKey;
    }
    DirectoryHost host(settings, hostAt(7311, 1), 30);
    DirectoryClient client(settings);
    std::vector<std::vector<DirectoryEntry>> found;
    if (c.expected.empty()) {
      ASSERT_TRUE(host.add({"secure"}, &error)) << error;
      ASSERT_TRUE(client.lookup({"secure"}, &found, &error)) << error;
      EXPECT_EQ(found[0].size(), 1u);
    } else {
      EXPECT_FALSE(host.add({"secure"}, &error));
      expectOneLine(error);
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
      // A name that is merely absent gives true and an empty list, so false here means that the
      // connection itself was refused.
      EXPECT_FALSE(client.lookup({"secure"}, &found, &error));
    }
  }
  // An http endpoint that reached the settings anyway is never spoken to in the clear.
  auto settings = settingsFor({"http://127.0.0.1:" + std::to_string(test::freePort())}, 5);
  // Nothing listens on that port, yet the error must say "not supported" and not "directory
  // unreachable": the scheme is what gets refused.
  settings.tlsRequired = true;
  DirectoryClient client(settings);
  std::vector<std::vector<DirectoryEntry>> found;
  EXPECT_FALSE(client.lookup({"secure"}, &found, &error));
  EXPECT_NE(error.find("not supported"), std::string::npos) << error;
}

struct RestartCase {
  const char* what;
  bool freshData;  // a member that lost its data: the lease is gone with the keys
};

// Takes a host through an outage twice, once with etcd's data kept and once with it lost. Both
// times keepAlive alone must bring the host back in step, including a name that was added during
// the outage.
TEST_F(DirectoryEtcd, AHostRegistersAgainWhenEtcdComesBack) {
  for (RestartCase c : {RestartCase{"same data", false}, RestartCase{"data lost", true}}) {
    SCOPED_TRACE(c.what);
    // The time-out of 2 s keeps the calls made during the outage short, while the lease of 30 s
    // gives the names time to outlive a quick restart.
    DirectoryHost host(settings(2), hostAt(7311, 1), 30);
    std::string error;
    ASSERT_TRUE(host.add({"survivor"}, &error)) << error;
    etcd_.stop();
    EXPECT_FALSE(host.keepAlive(&error));
    expectOneLine(error);
    EXPECT_FALSE(host.inStep());
    EXPECT_FALSE(host.add({"late"}, &error));  // kept, and written when etcd is back
    ASSERT_TRUE(etcd_.start(&error, c.freshData)) << error;
    auto start = Clock::now();
    bool back = false;
    // No add is repeated here. keepAlive returning true has to mean that all names the host keeps
    // are written again, under a new lease if the old one is lost, which the look-up below then
    // confirms for both.
    while (!back && secondsSince(start) < 30) {
      back = host.keepAlive(&error);
      if (!back)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(back) << error;
    EXPECT_TRUE(host.inStep());
    DirectoryClient client(settings());
    std::vector<std::vector<DirectoryEntry>> found;
    ASSERT_TRUE(client.lookup({"survivor", "late"}, &found, &error)) << error;
    EXPECT_EQ(found[0].size(), 1u);
    EXPECT_EQ(found[1].size(), 1u);
    // Both passes use the same etcd_, so the names are taken away before the next host registers
    // the same ones.
    ASSERT_TRUE(host.revoke(5, &error)) << error;
  }
}

// The warning lines of a host thread, as its call-back gives them.
struct Warnings {
  // The call-back keeps a pointer to this object and runs on the host thread, so the Warnings must
  // outlive that thread. The tests declare it first, and it is therefore destroyed last.
  DirectoryHostThread::Warn callback() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
  }
  // Returns a copy made under the lock, because the host thread may add a line while the caller
  // reads.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  bool waitFor(std::size_t count, double limit) {
    auto start = Clock::now();
    while (get().size() < count && secondsSince(start) < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return get().size() >= count;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Each serves twice: as the condition waitFor polls for, and again on its result, which after a
// time-out may not meet the condition.
auto hasOne = [](const std::vector<DirectoryEntry>& entries) { return entries.size() == 1; };
auto hasNone = [](const std::vector<DirectoryEntry>& entries) { return entries.empty(); };

TEST_F(DirectoryEtcd, AHostThreadFollowsItsNamesAndRevokesAtStop) {
  Warnings warnings;
  // The third argument is the pace at which the thread works, in seconds, unlike that of
  // DirectoryHost, which is the life of the lease.
  DirectoryHostThread thread(settings(), hostAt(7311, 5), 0.2, warnings.callback());
  // Reports no result, since the registration happens on the thread; the test has to poll etcd to
  // see it.
  thread.add({"t1", "t2"});
  DirectoryClient client(settings());
  EXPECT_TRUE(hasOne(waitFor(client, "t1", 30, hasOne)));
  thread.remove("t2");
  EXPECT_TRUE(hasNone(waitFor(client, "t2", 30, hasNone)));
  auto start = Clock::now();
  // The key can be gone from etcd a moment before the thread has taken the removal into its count,
  // so the count is polled as well.
  while (thread.registeredNames() != 1 && secondsSince(start) < 30) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(thread.registeredNames(), 1u);
  // Keep-alives go on for longer than the lease would live without them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The short limit leaves time for little more than one look-up, so the name must still be there
  // and not just come back later.
  EXPECT_TRUE(hasOne(waitFor(client, "t1", 0.1, hasOne)));
  thread.stop(5);
  std::vector<std::vector<DirectoryEntry>> found;
  std::string error;
  ASSERT_TRUE(client.lookup({"t1"}, &found, &error)) << error;
  EXPECT_TRUE(found[0].empty());  // revoked before stop() returned
  EXPECT_TRUE(warnings.get().empty());
}

TEST_F(DirectoryEtcd, AHostThreadWarnsOncePerOutage) {
  Warnings warnings;
  DirectoryHostThread thread(settings(1), hostAt(7311, 5), 0.1, warnings.callback());
  thread.add({"steady"});
  DirectoryClient client(settings());
  // The name must be registered before etcd is stopped; otherwise the warning could belong to the
  // first registration and not to an outage.
  ASSERT_TRUE(hasOne(waitFor(client, "steady", 30, hasOne)));
  etcd_.stop();
  ASSERT_TRUE(warnings.waitFor(1, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // ten paces
  // About ten more attempts have failed by now, and they must not have added a line: a warning
  // marks the change from reachable to unreachable, not each failure.
  EXPECT_EQ(warnings.get().size(), 1u);
  EXPECT_EQ(thread.registeredNames(), 0u);
  std::string error;
  // Starts etcd with its data lost, so the "1 names registered" below can be true only if the
  // thread wrote its name anew.
  ASSERT_TRUE(etcd_.start(&error, true)) << error;
  ASSERT_TRUE(warnings.waitFor(2, 30));
  auto lines = warnings.get();
  EXPECT_NE(lines[0].find("directory unreachable"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "directory reachable again: 1 names registered");
  EXPECT_TRUE(hasOne(waitFor(client, "steady", 30, hasOne)));
  thread.stop(5);
}

TEST(DirectoryHostThreadExit, StopEndsACallInFlightAndReturns) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  Warnings warnings;
  auto start = Clock::now();
  {
    // The endpoint never answers and the call may take 120 s, so finishing in under 60 s depends
    // on stop() breaking it off. The inner block puts the thread's destructor inside the measured
    // time too.
    DirectoryHostThread thread(settingsFor({silent.url()}, 120), hostAt(7311, 1), 1,
                               warnings.callback());
    thread.add({"x"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    thread.stop(0.5);
  }
  EXPECT_LT(secondsSince(start), 60.0);
  EXPECT_TRUE(warnings.get().empty());  // a call that stop() ended is no failure
}

// The changes a watch tells, gathered on its own thread.
struct Watcher {
  // The thread starts in the constructor's body, when all members already exist, because it uses
  // the mutex, the list and the flag at once.
  Watcher(const DirectorySettings& settings, std::int64_t from) : watch(settings, from) {
    thread = std::thread([this] {
      std::string why;
      // run() blocks until the watch ends, so this thread lives exactly as long as the watch. It
      // writes its reason into a local string, which is then published together with ended under
      // one lock; whoever sees ended also sees the final error.
      watch.run(
          [this](const DirectoryChange& change) {
            std::lock_guard<std::mutex> lock(mutex);
            changes.push_back(change);
          },
          &why);
      std::lock_guard<std::mutex> lock(mutex);
      error = why;
      ended = true;
    });
  }
  ~Watcher() {
    // stop() must come before join(): run() would otherwise go on waiting for changes, and the
    // join would never return.
    watch.stop();
    thread.join();
  }
  // Waits until count changes were told, or the watch ended; the changes told.
  std::vector<DirectoryChange> waitFor(std::size_t count, double limit) {
    auto start = Clock::now();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // An ended watch or a passed limit also returns, with fewer changes than asked for, so
        // callers check the size before they index.
        if (changes.size() >= count || ended || secondsSince(start) > limit)
          return changes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Gives the reason once the watch has ended, or "still running" when the limit passes first.
  // With a limit of 0 it hardly waits, which suits the failure messages that call it.
  std::string endedWith(double limit) {
    auto start = Clock::now();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (ended || secondsSince(start) > limit)
          return ended ? error : "still running";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  DirectoryWatch watch;
  std::mutex mutex;
  std::vector<DirectoryChange> changes;
  std::string error;
  bool ended = false;
  std::thread thread;
};

TEST_F(DirectoryEtcd, AWatchTellsRegistrationsRemovalsAndEndedLeases) {
  DirectoryClient client(settings());
  std::map<std::string, std::vector<DirectoryEntry>> all;
  std::int64_t revision = 0;
  std::string error;
  ASSERT_TRUE(client.lookupAll(&all, &error, &revision)) << error;
  EXPECT_GT(revision, 0);
  // From the revision after the look-up: what happens before the watch is made is told too.
  Watcher watcher(settings(), revision + 1);
  DirectoryHost host(settings(), hostAt(7311, 5), 30);
  ASSERT_TRUE(host.add({"w/1"}, &error)) << error;
  ASSERT_TRUE(host.remove("w/1", &error)) << error;
  {
    DirectoryHost dies(settings(), {"::1", 7312, 6}, 2);
    ASSERT_TRUE(dies.add({"w2"}, &error)) << error;
  }
  // The fourth change comes when the 2 s lease of the destroyed host runs out, as nothing revoked
  // it, so the wait is much longer than the other changes would need.
  auto changes = watcher.waitFor(4, 60);
  ASSERT_EQ(changes.size(), 4u) << watcher.endedWith(0);
  struct Expected {
    std::string name;
    DirectoryEntry entry;
    bool present;
  };
  // The changes must come in the order they happened, with names unescaped ("w/1") and with the
  // full entry even for a removal, so that a follower knows which host went.
  const Expected expected[] = {{"w/1", hostAt(7311, 5), true},
                               {"w/1", hostAt(7311, 5), false},
                               {"w2", {"::1", 7312, 6}, true},
                               {"w2", {"::1", 7312, 6}, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].name, expected[i].name);
    EXPECT_EQ(changes[i].entry, expected[i].entry);
    EXPECT_EQ(changes[i].present, expected[i].present);
  }
  watcher.watch.stop();
  EXPECT_EQ(watcher.endedWith(30), "directory: stopped");
}

TEST_F(DirectoryEtcd, AWatchSaysWhenItsChangesAreCompactedOrEtcdIsGone) {
  DirectoryHost host(settings(), hostAt(7311, 5), 30);
  std::string error;
  // Separate calls make separate revisions. A new etcd stands at revision 1, so three writes bring
  // it to at least 4, and revision 3 can be compacted; etcd refuses to compact a revision it has
  // not reached.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(host.add({"c" + std::to_string(i)}, &error)) << error;
  std::string out;
  ASSERT_TRUE(etcd_.etcdctl({"compact", "3"}, &out)) << out;
  {
    // Asks for changes from revision 1, which lies before the compacted 3. They can no longer be
    // told in full, so the watch must end and send its user back to a look-up.
    Watcher compacted(settings(), 1);
    std::string why = compacted.endedWith(30);
    EXPECT_NE(why.find("compacted; look the names up again"), std::string::npos) << why;
  }
  Watcher watcher(settings(2), 0);
  ASSERT_TRUE(host.add({"before"}, &error)) << error;
  // Gives the watch time to be up and telling changes before etcd is stopped, so that a running
  // watch is what gets cut off.
  watcher.waitFor(1, 30);
  etcd_.stop();
  std::string why = watcher.endedWith(60);
  expectOneLine(why);
  // find() returning 0 means that the text begins with "directory"; what follows may depend on how
  // the connection broke.
  EXPECT_EQ(why.find("directory"), 0u) << why;
}

TEST(DirectoryWatchUnreachable, NothingListeningEndsWithOneLine) {
  std::string dead = "http://127.0.0.1:" + std::to_string(test::freePort());
  DirectoryWatch watch(settingsFor({dead}, 10));
  std::string error;
  // Runs on the test's own thread, without a Watcher: with nothing listening, run() must return by
  // itself and nobody calls stop().
  EXPECT_FALSE(watch.run([](const DirectoryChange&) {}, &error));
  expectOneLine(error);
  EXPECT_NE(error.find("directory unreachable: " + dead), std::string::npos) << error;
}

// etcd with auth on: root sets up a host user that may write only under the prefix, and a
// reader that may only read it.
class DirectoryAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::findProgram("etcd").empty() || test::findProgram("etcdctl").empty()) {
      GTEST_SKIP() << "no etcd or etcdctl on PATH (Debian packages etcd-server, etcd-client)";
    }
    std::string error;
    // Tokens that end after 1 s, so that a test sees one renewed.
    ASSERT_TRUE(etcd_.start(&error, false, {"--auth-token-ttl", "1"})) << error;
    // The order matters: a role must exist before it is given permissions or granted to a user,
    // and etcd wants a root user before auth can be enabled. Enabling comes last because these
    // commands carry no credentials and would be refused afterwards.
    const std::vector<std::vector<std::string>> steps = {
        {"user", "add", "root:root-secret"},
        {"user", "add", "host:host-secret"},
        {"user", "add", "reader:reader-secret"},
        {"role", "add", "names-write"},
        {"role", "grant-permission", "names-write", "--prefix=true", "readwrite",
         "/vendral/names/"},
        {"role", "add", "names-read"},
        {"role", "grant-permission", "names-read", "--prefix=true", "read", "/vendral/names/"},
        {"user", "grant-role", "host", "names-write"},
        {"user", "grant-role", "reader", "names-read"},
        {"auth", "enable"},
    };
    for (const auto& step : steps) {
      std::string out;
      // Names a failing step by its first two words alone, which leaves out the third word, where
      // the user steps carry their password.
      ASSERT_TRUE(etcd_.etcdctl(step, &out)) << step[0] << " " << step[1] << ": " << out;
    }
  }
  DirectorySettings as(const std::string& user, const std::string& password) {
    auto settings = settingsFor({etcd_.url()});
    settings.user = user;
    settings.password = password;
    return settings;
  }

  EtcdProcess etcd_;
};

TEST_F(DirectoryAuth, HostsWriteUnderThePrefixClientsOnlyRead) {
  std::string error;
  DirectoryHost host(as("host", "host-secret"), hostAt(7311, 1), 30);
  ASSERT_TRUE(host.add({"guarded"}, &error)) << error;
  DirectoryClient reader(as("reader", "reader-secret"));
  std::vector<std::vector<DirectoryEntry>> found;
  ASSERT_TRUE(reader.lookup({"guarded"}, &found, &error)) << error;
  EXPECT_EQ(found[0].size(), 1u);

  // Past the token's life, both sides authenticate again unasked.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(host.keepAlive(&error)) << error;
  ASSERT_TRUE(host.add({"later"}, &error)) << error;
  ASSERT_TRUE(reader.lookup({"later"}, &found, &error)) << error;
  EXPECT_EQ(found[0].size(), 1u);
  // A reader may watch, and sees both names from the start.
  Watcher watcher(as("reader", "reader-secret"), 1);
  // Starting at revision 1 replays both registrations, although they were made before the watch.
  // The lease is still alive, so no removal is mixed in with them.
  auto changes = watcher.waitFor(2, 30);
  ASSERT_EQ(changes.size(), 2u) << watcher.endedWith(0);
  EXPECT_EQ(changes[0].name, "guarded");
  EXPECT_EQ(changes[1].name, "later");
  ASSERT_TRUE(host.revoke(5, &error)) << error;
}

struct RefusalCase {
  const char* what;
  std::string user, password, prefix;
  std::string expected;  // a part of the error
};

TEST_F(DirectoryAuth, RefusalsAreOneLineWithoutThePassword) {
  const RefusalCase cases[] = {
      {"a reader that writes", "reader", "reader-secret", "/vendral/names/", "permission denied"},
      {"a host outside its prefix", "host", "host-secret", "/elsewhere/", "permission denied"},
      {"a wrong password", "host", "wrong-secret", "/vendral/names/", "authentication failed"},
      {"no user", "", "", "/vendral/names/", "user name is empty"},
      {"a password that is not UTF-8", "host", "secret\xff", "/vendral/names/", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = as(c.user, c.password);
    // Moves the host's keys out of the range its role was granted; for the other cases this is the
    // same prefix the roles were set up with.
    settings.prefix = c.prefix;
    DirectoryHost host(settings, hostAt(7311, 1), 30);
    std::string error;
    EXPECT_FALSE(host.add({"forbidden"}, &error));
    expectOneLine(error);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // The passwords in the table share the word "secret", so a single search finds a leak of any
    // of them, even of a part that includes that word.
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
  // A refused add must leave nothing behind, which is checked through a user who is allowed to
  // read the names.
  DirectoryClient reader(as("reader", "reader-secret"));
  std::vector<std::vector<DirectoryEntry>> found;
  std::string error;
  ASSERT_TRUE(reader.lookup({"forbidden"}, &found, &error)) << error;
  EXPECT_TRUE(found[0].empty());
}

}  // namespace
}  // namespace lantra
}  // namespace tarvic
