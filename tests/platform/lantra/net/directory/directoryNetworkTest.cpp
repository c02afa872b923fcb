// The directory as the network uses it, against a real etcd: a dravsh host registers the names
// it serves, a client whose search datagrams reach no host finds them through the directory,
// and the directory going away costs one warning line while the datagrams search on. Hosts
// and clients run as processes of their own, on loopback only.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory.h"
#include "etcdProcess.h"
#include "hostProcess.h"

namespace tarvic {
namespace lantra {
namespace {

using Clock = std::chrono::steady_clock;
using nettest::HostProcess;
using Settings = std::map<std::string, std::string>;

const char* const kServing =
    "load libvendralExamples.so\nload libvendralTools.so\nstartPVServiceChannel";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Settings merged(Settings base, const Settings& more) {
  for (const auto& setting : more)
    base[setting.first] = setting.second;
  return base;
}

// The value of a sample without labels in a metrics exposition; -1 when it is missing.
double sampleOf(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + " ") == 0)
      return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

// The body of GET url ("" when it cannot be had).
std::string httpBody(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr)
    return body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* to) {
        static_cast<std::string*>(to)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_OK)
    body.clear();
  curl_easy_cleanup(curl);
  return body;
}

// The lines of text that contain word.
std::vector<std::string> linesWith(const std::string& text, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(word) != std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

class DirectoryNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::findProgram("etcd").empty()) {
      GTEST_SKIP() << "no etcd on PATH (the Debian package etcd-server)";
    }
    std::string error;
    ASSERT_TRUE(etcd_.start(&error)) << error;
    searchPort_ = std::to_string(nettest::reservedSearchPort());
  }

  // What every process of the test shares: its own search port, no other hosts to ask.
  Settings common() const {
    return {{"LANTRA_NETWORK", "on"},
            {"LANTRA_SEARCH_PORT", searchPort_},
            {"LANTRA_SERVERS", ""},
            {"LANTRA_DIRECTORY_TIMEOUT_S", "5"}};
  }
  Settings withDirectory() const { return merged(common(), {{"LANTRA_DIRECTORY", etcd_.url()}}); }

  // A dravsh host serving the example services (sum among them), registering on loopback;
  // returns its port.
  int startHost(HostProcess& host, double heartbeat, const Settings& more = {}) {
    Settings settings =
        merged(withDirectory(), {{"LANTRA_DIRECTORY_LOOPBACK", "on"},
                                 {"LANTRA_SERVER_PORT", "0"},
                                 {"LANTRA_HEARTBEAT_S", std::to_string(heartbeat)}});
    EXPECT_TRUE(host.start(DRAVSH_PROGRAM, {}, merged(settings, more)));
    host.send(kServing);
    const int port = host.waitListening();
    EXPECT_GT(port, 0) << host.seen();
    return port;
  }

  // The vendral command with args and settings, run to its end: exit status and output.
  std::pair<int, std::string> vendral(const std::vector<std::string>& args,
                                      const Settings& settings) {
    HostProcess client;
    if (!client.start(VENDRAL_PROGRAM, args, settings))
      return {-1, "cannot start " VENDRAL_PROGRAM};
    client.waitFor(std::string(1, '\0'), 60);
    const int status = client.finish(60);
    return {status, client.seen()};
  }

  // The ports registered for name, looked up until done(ports) holds or limit seconds pass.
  template <typename Done>
  std::vector<int> portsOf(const std::string& name, double limit, Done done) {
    DirectorySettings settings;
    settings.endpoints = {etcd_.url()};
    settings.timeoutSeconds = 5;
    DirectoryClient client(settings);
    const Clock::time_point start = Clock::now();
    std::vector<int> ports;
    do {
      std::vector<std::vector<DirectoryEntry>> found;
      std::string error;
      if (client.lookup({name}, &found, &error)) {
        ports.clear();
        for (const DirectoryEntry& entry : found[0])
          ports.push_back(entry.port);
        if (done(ports))
          return ports;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (secondsSince(start) < limit);
    return ports;
  }
  std::vector<int> waitRegistered(const std::string& name, int port) {
    return portsOf(name, 30, [port](const std::vector<int>& ports) {
      return std::find(ports.begin(), ports.end(), port) != ports.end();
    });
  }

  // Searches that reach no host: datagrams to a loopback address nothing answers on.
  Settings blindSearch(const Settings& settings) const {
    return merged(settings, {{"LANTRA_SEARCH_ADDRESSES", "127.0.0.2"}});
  }

  test::EtcdProcess etcd_;
  std::string searchPort_;
};

TEST_F(DirectoryNetwork, AClientFindsThroughTheDirectoryWhatItsDatagramsCannotAndExitRevokes) {
  HostProcess host;
  // A long lease, so that only the exit's revoke can remove the names soon after it.
  const int port = startHost(host, 5);
  for (const char* name : {"sum", "echo"})
    EXPECT_EQ(waitRegistered(name, port), std::vector<int>{port}) << name << host.seen();

  auto blind = vendral({"call", "--timeout", "2", "sum", "a=1", "b=2"}, blindSearch(common()));
  EXPECT_EQ(blind.first, 3) << "found without the directory: " << blind.second;
  auto found =
      vendral({"call", "--timeout", "20", "sum", "a=1", "b=2"}, blindSearch(withDirectory()));
  EXPECT_EQ(found.first, 0) << found.second << host.seen();
  EXPECT_NE(("\n" + found.second).find("\n3\n"), std::string::npos) << found.second;

  EXPECT_EQ(host.finish(), 0) << host.seen();
  EXPECT_TRUE(
      portsOf("sum", 0, [](const std::vector<int>& ports) { return ports.empty(); }).empty())
      << "the exit left its names to the lease";
}

// vendral find says where each answer came from, for the first host and with --all.
TEST_F(DirectoryNetwork, FindSaysWhetherTheDirectoryOrASearchAnswered) {
  HostProcess host;
  const int port = startHost(host, 5);
  ASSERT_EQ(waitRegistered("sum", port), std::vector<int>{port}) << host.seen();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const struct {
    const char* what;
    std::vector<std::string> args;
    Settings settings;
    std::string line;
  } cases[] = {
      {"datagrams reach no host",
       {"find", "--timeout", "20", "sum"},
       blindSearch(withDirectory()),
       "sum " + where + " (directory)"},
      {"--all, datagrams reach no host",
       {"find", "--all", "--timeout", "1.5", "sum", "echo"},
       blindSearch(withDirectory()),
       "echo " + where + " (directory)"},
      {"no directory", {"find", "--timeout", "20", "sum"}, common(), "sum " + where + " (search)"},
      {"no directory, --all",
       {"find", "--all", "--timeout", "1.5", "echo"},
       common(),
       "echo " + where + " (search)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = vendral(c.args, c.settings);
    EXPECT_EQ(found.first, 0) << found.second;
    EXPECT_EQ(linesWith(found.second, c.line).size(), 1u) << found.second;
  }
  EXPECT_EQ(host.finish(), 0);
}

// The host's metrics say whether the directory answers, how many names are registered there
// and how many directory calls failed.
TEST_F(DirectoryNetwork, TheHostsMetricsFollowTheDirectory) {
  HostProcess host;
  const int metricsPort = test::freePort();
  const int port =
      startHost(host, 1, {{"VENDRAL_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metricsPort)}});
  ASSERT_EQ(waitRegistered("echo", port), std::vector<int>{port}) << host.seen();
  const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics";
  // scrape until the three figures are as wanted, or 30 s pass.
  const auto scrapeUntil = [&](double reachable, bool registered, bool errors) {
    std::string text;
    const Clock::time_point start = Clock::now();
    do {
      text = httpBody(url);
      if (sampleOf(text, "vendral_directory_reachable") == reachable &&
          (sampleOf(text, "vendral_directory_names_registered") >= 2) == registered &&
          (sampleOf(text, "vendral_directory_errors_total") > 0) == errors)
        return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (secondsSince(start) < 30);
    ADD_FAILURE() << "reachable " << reachable << ", registered " << registered << ", errors "
                  << errors << " not seen; last scrape:\n"
                  << text;
    return text;
  };
  std::string text = scrapeUntil(1, true, false);
  EXPECT_EQ(sampleOf(text, "vendral_directory_errors_total"), 0) << text;
  etcd_.stop();
  text = scrapeUntil(0, false, true);
  const double errors = sampleOf(text, "vendral_directory_errors_total");
  std::string error;
  ASSERT_TRUE(etcd_.start(&error)) << error;
  text = scrapeUntil(1, true, true);
  EXPECT_GE(sampleOf(text, "vendral_directory_errors_total"), errors) << "a counter";
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(DirectoryNetwork, AKilledHostsNamesEndWithItsLease) {
  HostProcess host;
  const int port = startHost(host, 1);  // a lease of 3 s, kept alive every second
  ASSERT_EQ(waitRegistered("sum", port), std::vector<int>{port}) << host.seen();
  host.kill(SIGKILL);
  const Clock::time_point killed = Clock::now();
  EXPECT_TRUE(
      portsOf("sum", 60, [](const std::vector<int>& ports) { return ports.empty(); }).empty());
  // The last keep-alive came at most a second before the kill: two more at least remain.
  EXPECT_GE(secondsSince(killed), 1.0);
}

TEST_F(DirectoryNetwork, EtcdAwayCostsOneLineAndTheDatagramsSearchOn) {
  HostProcess host;
  const int port = startHost(host, 1);
  ASSERT_EQ(waitRegistered("sum", port), std::vector<int>{port}) << host.seen();
  etcd_.stop();
  // Keep-alives fail for a few heart-beats: one line.
  host.waitFor("lantra: directory", 30);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  auto found = vendral({"call", "--timeout", "20", "sum", "a=1", "b=2"}, withDirectory());
  EXPECT_EQ(found.first, 0) << found.second;
  // A name found nowhere: searches go on for the whole time, the directory says why once.
  auto missing = vendral({"find", "--timeout", "3", "noSuchName"}, withDirectory());
  EXPECT_EQ(missing.first, 3) << missing.second;
  EXPECT_EQ(linesWith(missing.second, "directory").size(), 1u) << missing.second;

  // Back again: the host registers its names anew.
  std::string error;
  ASSERT_TRUE(etcd_.start(&error)) << error;
  EXPECT_NE(host.waitFor("directory reachable again", 30), "") << host.seen();
  EXPECT_EQ(waitRegistered("sum", port), std::vector<int>{port}) << host.seen();
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(linesWith(host.seen(), "lantra: directory").size(), 2u) << host.seen();
}

TEST_F(DirectoryNetwork, TwoHostsOfOneNameAreToldOnceAndTheFirstIsKept) {
  HostProcess first, second;
  const int firstPort = startHost(first, 5);
  ASSERT_EQ(waitRegistered("sum", firstPort), std::vector<int>{firstPort}) << first.seen();
  const int secondPort = startHost(second, 5);
  ASSERT_EQ(waitRegistered("sum", secondPort).size(), 2u) << second.seen();

  auto found = vendral({"find", "--timeout", "20", "sum", "echo"}, blindSearch(withDirectory()));
  EXPECT_EQ(found.first, 0) << found.second;
  const std::string firstAddress = "127.0.0.1:" + std::to_string(firstPort);
  EXPECT_EQ(linesWith(found.second, "sum " + firstAddress).size(), 1u) << found.second;
  for (const char* name : {"sum", "echo"}) {
    const auto told = linesWith(found.second, std::string("directory: ") + name + " is registered");
    ASSERT_EQ(told.size(), 1u) << found.second;
    EXPECT_NE(told[0].find(firstAddress), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("127.0.0.1:" + std::to_string(secondPort)), std::string::npos)
        << told[0];
  }
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

TEST_F(DirectoryNetwork, AnEntryWhoseHostCannotBeReachedCountsAsNotFound) {
  // Registered first, on a long lease, for a port where nothing listens: a host that died
  // a moment ago, or one that cannot be reached from here.
  DirectorySettings settings;
  settings.endpoints = {etcd_.url()};
  const int deadPort = test::freePort();
  DirectoryHost stale(settings, DirectoryEntry{"127.0.0.1", deadPort, 1}, 60);
  std::string error;
  ASSERT_TRUE(stale.add({"sum"}, &error)) << error;
  HostProcess host;
  const int port = startHost(host, 5);
  ASSERT_EQ(waitRegistered("sum", port), (std::vector<int>{deadPort, port})) << host.seen();

  auto found =
      vendral({"call", "--timeout", "20", "sum", "a=1", "b=2"}, blindSearch(withDirectory()));
  EXPECT_EQ(found.first, 0) << found.second << host.seen();
  EXPECT_NE(("\n" + found.second).find("\n3\n"), std::string::npos) << found.second;
  EXPECT_EQ(host.finish(), 0);
  EXPECT_TRUE(stale.revoke(5, &error)) << error;
}

TEST_F(DirectoryNetwork, AHostOnLoopbackRegistersNothingUnlessTold) {
  HostProcess host;
  const int port = startHost(host, 1, {{"LANTRA_DIRECTORY_LOOPBACK", "off"}});
  // Its names have had time to be registered, were they ever to be.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(portsOf("sum", 0, [](const std::vector<int>&) { return true; }).empty()) << port;
  EXPECT_EQ(host.finish(), 0);
  const auto told = linesWith(host.seen(), "registers no names");
  ASSERT_EQ(told.size(), 1u) << host.seen();
  EXPECT_NE(told[0].find("LANTRA_DIRECTORY_LOOPBACK=on"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace lantra
}  // namespace tarvic
