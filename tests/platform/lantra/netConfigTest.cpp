// The network's settings as the environment gives them: defaults, each value read, and each
// bad value one line that names it and the value used instead; the listening port never falls
// back. Then a host with the network off, which listens nowhere.
#include <gtest/gtest.h>
#include <algorithm>
#include <thread>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lantra/channelAccess.h"
#include "lantra/network.h"
#include "lantra/serverContext.h"
#include "netConfig.h"

namespace {

using namespace tarvic::lantra;

// Stands for an empty environment: null for each name means "not set", so readNetConfig has to
// answer from its defaults alone.
const char* noSettings(const char*) {
  return nullptr;
}

// The made-up environment that fromSettings reads. The tests share it, so each case assigns the
// whole map before it calls readNetConfig; a setting left from an earlier case would add its own
// value or problem line.
std::map<std::string, std::string> settings;
// The pointer returned belongs to the string in the map and holds only until settings is next
// assigned. A name mapped to "" gives a pointer to an empty string, not null, which is how the
// tests try "set but empty" apart from "not set".
const char* fromSettings(const char* name) {
  auto found = settings.find(name);
  return found == settings.end() ? nullptr : found->second.c_str();
}

TEST(NetConfig, DefaultsSettingsAndBadValues) {
  NetConfig defaults = readNetConfig(noSettings);
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.serverAddress, "127.0.0.1");
  EXPECT_EQ(defaults.serverPort, 7311);
  EXPECT_FALSE(defaults.serverPortSet);
  EXPECT_EQ(defaults.searchAddresses, std::vector<std::string>{"127.255.255.255"});
  EXPECT_EQ(defaults.searchPort, 7312);
  EXPECT_EQ(defaults.heartbeatSeconds, 5);
  // 16u << 20 is 16 * 1048576 = 16777216, the figure the warning for LANTRA_MAX_FRAME_BYTES quotes
  // further down.
  EXPECT_EQ(defaults.maxFrameBytes, 16u << 20);
  EXPECT_EQ(defaults.maxNesting, 64u);
  EXPECT_EQ(defaults.maxNameBytes, 255u);
  EXPECT_EQ(defaults.maxRequestBytes, 65536u);
  EXPECT_EQ(defaults.maxQueuedBytes, 64u << 20);
  EXPECT_TRUE(defaults.problems.empty());

  // Three good settings and two with a fault. Port 0 and the fraction 0.25 are both valid;
  // "nonsense" has no port, so that word is dropped while the two servers before it are kept.
  settings = {{"LANTRA_NETWORK", "off"},
              {"LANTRA_SERVER_PORT", "0"},
              {"LANTRA_SERVERS", "localhost:7000 [::1]:7001 nonsense"},
              {"LANTRA_HEARTBEAT_S", "0.25"},
              {"LANTRA_MAX_NESTING", "-3"}};
  NetConfig config = readNetConfig(fromSettings);
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.serverPort, 0);
  // The flag tells a port that was set, here to 0, from one left at its default; the number alone
  // would not show it.
  EXPECT_TRUE(config.serverPortSet);
  ASSERT_EQ(config.servers.size(), 2u);
  EXPECT_EQ(config.servers[1].host, "::1");
  EXPECT_EQ(config.servers[1].port, 7001);
  EXPECT_EQ(config.heartbeatSeconds, 0.25);
  // A negative count falls back to the default of 64; it is not raised to the nearest allowed
  // value.
  EXPECT_EQ(config.maxNesting, 64u);
  ASSERT_EQ(config.problems.size(), 2u);  // the bad server and the bad nesting
  // The order of the lines is the reader's own, servers before nesting. By name LANTRA_MAX_NESTING
  // would sort first.
  EXPECT_NE(config.problems[0].find("nonsense"), std::string::npos);
  EXPECT_NE(config.problems[1].find("LANTRA_MAX_NESTING"), std::string::npos);
}

// Each bad value is one line that shows it as written and the default as it would be
// written; the listening port and address are an error instead, and never fall back.
TEST(NetConfig, EachBadValueIsOneLineAndTheListenSettingsNeverFallBack) {
  // One setting and what it must lead to. A row with both texts null holds a value that is
  // accepted, or an empty one that counts as not set.
  struct Case {
    const char* name;
    const char* value;
    const char* warning;  // the one problem line; null: none
    const char* error;    // the listen problem; null: none
  };
  // Rows worth noting: "+5" is refused as a port although it is a number, and "" gives no line at
  // all. 63 is one below the least frame size, so the default is used, while 129 for the nesting
  // goes to the cap of 128 and not to the default of 64.
  const Case cases[] = {
      {"LANTRA_SERVER_PORT", "99999", nullptr,
       "LANTRA_SERVER_PORT=99999 is not a port between 0 and 65535"},
      {"LANTRA_SERVER_PORT", "abc", nullptr,
       "LANTRA_SERVER_PORT=abc is not a port between 0 and 65535"},
      {"LANTRA_SERVER_PORT", "-1", nullptr,
       "LANTRA_SERVER_PORT=-1 is not a port between 0 and 65535"},
      {"LANTRA_SERVER_PORT", "7400", nullptr, nullptr},
      {"LANTRA_SEARCH_PORT", "99999",
       "LANTRA_SEARCH_PORT=99999 is not a port between 0 and 65535; using 7312", nullptr},
      {"LANTRA_HEARTBEAT_S", "x",
       "LANTRA_HEARTBEAT_S=x is not a positive number of seconds; using 5", nullptr},
      {"LANTRA_FRAME_TIMEOUT_S", "0",
       "LANTRA_FRAME_TIMEOUT_S=0 is not a positive number of seconds; using 10", nullptr},
      {"LANTRA_MAX_REFUSALS", "0",
       "LANTRA_MAX_REFUSALS=0 is not a whole number of at least 1; using 100", nullptr},
      {"LANTRA_MAX_QUEUED_TOTAL_BYTES", "lots",
       "LANTRA_MAX_QUEUED_TOTAL_BYTES=lots is not a whole number of at least 1; using 268435456",
       nullptr},
      {"LANTRA_SERVER_PORT", "+5", nullptr,
       "LANTRA_SERVER_PORT=+5 is not a port between 0 and 65535"},
      {"LANTRA_SERVER_PORT", "", nullptr, nullptr},
      {"LANTRA_HEARTBEAT_S", "", nullptr, nullptr},
      {"LANTRA_HEARTBEAT_S", "inf",
       "LANTRA_HEARTBEAT_S=inf is not a positive number of seconds; using 5", nullptr},
      {"LANTRA_MAX_FRAME_BYTES", "63",
       "LANTRA_MAX_FRAME_BYTES=63 is not a whole number of at least 64; using 16777216", nullptr},
      {"LANTRA_MAX_CHANNELS", "-1",
       "LANTRA_MAX_CHANNELS=-1 is not a whole number of at least 1; using 4096", nullptr},
      {"LANTRA_MAX_NESTING", "129", "LANTRA_MAX_NESTING above 128 is not supported; using 128",
       nullptr},
      {"LANTRA_TLS", "yes", "LANTRA_TLS=yes is neither on nor off; using on", nullptr},
      {"LANTRA_TLS_VERIFY_CLIENT", "maybe",
       "LANTRA_TLS_VERIFY_CLIENT=maybe is neither on nor off; using on", nullptr},
      // Unreadable, a host on loopback registers nothing: no one is sent where none can go.
      {"LANTRA_DIRECTORY_LOOPBACK", "yes",
       "LANTRA_DIRECTORY_LOOPBACK=yes is neither on nor off; using off", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Assigning replaces the whole map, so exactly one setting is present and a problem line can
    // come from it alone.
    settings = {{c.name, c.value}};
    const NetConfig config = readNetConfig(fromSettings);
    if (c.warning != nullptr) {
      ASSERT_EQ(config.problems.size(), 1u);
      EXPECT_EQ(config.problems[0], c.warning);
    } else {
      EXPECT_TRUE(config.problems.empty());
    }
    // Checked for each row, so the two outlets stay apart: a bad port leaves problems empty, and a
    // bad value elsewhere leaves listenProblem empty.
    EXPECT_EQ(config.listenProblem, c.error != nullptr ? c.error : "");
  }
  settings = {{"LANTRA_FRAME_TIMEOUT_S", "2.50"},
              {"LANTRA_MAX_REFUSALS", "3"},
              {"LANTRA_MAX_QUEUED_TOTAL_BYTES", "1000"},
              {"LANTRA_SERVER_ADDRESS", "::1"}};
  const NetConfig config = readNetConfig(fromSettings);
  EXPECT_EQ(config.frameTimeoutSeconds, 2.5);
  EXPECT_EQ(config.frameTimeoutText, "2.50");  // as written, for the lines that name it
  EXPECT_EQ(config.maxRefusals, 3u);
  // The total is taken as given, although maxQueuedBytes, not set here, stays at its much larger
  // default of 64u << 20.
  EXPECT_EQ(config.maxQueuedTotalBytes, 1000u);
  EXPECT_TRUE(config.serverAddressSet);
  const NetConfig defaults = readNetConfig(noSettings);
  EXPECT_EQ(defaults.heartbeatText, "5");
  EXPECT_EQ(defaults.frameTimeoutText, "10");
  EXPECT_EQ(defaults.maxRefusals, 100u);
  EXPECT_EQ(defaults.maxQueuedTotalBytes, 256u << 20);
  EXPECT_FALSE(defaults.serverAddressSet);
}

// A switch reads on/1 and off/0; anything else is on, so that a slip of the keyboard never
// serves in the clear or skips the client's certificate.
TEST(NetConfig, SwitchesAndWordLists) {
  struct Case {
    const char* value;
    bool on;
    bool problem;
  };
  // The match is exact: "OFF" is not read as off but counts as unreadable, so it gives on and a
  // problem line. The empty text counts as not set and gives the default, which is off with no
  // line.
  const Case cases[] = {{"on", true, false}, {"1", true, false},  {"off", false, false},
                        {"0", false, false}, {"yes", true, true}, {"OFF", true, true},
                        {"", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    settings = {{"LANTRA_TLS", c.value}, {"LANTRA_TLS_VERIFY_CLIENT", c.value}};
    const NetConfig config = readNetConfig(fromSettings);
    EXPECT_EQ(config.tls, c.on);
    EXPECT_EQ(config.tlsVerifyClient, c.on);
    // Both switches get the same bad value and each reports its own line, hence two.
    EXPECT_EQ(config.problems.size(), c.problem ? 2u : 0u);
  }
  // Space, comma, tab and newline all separate words, and those at the ends or side by side make
  // no empty entries. An empty server list is no problem either.
  settings = {{"LANTRA_NETWORK", "0"},
              {"LANTRA_SEARCH_ADDRESSES", " 127.0.0.1,127.0.0.2\t::1\n"},
              {"LANTRA_SERVERS", ""}};
  const NetConfig config = readNetConfig(fromSettings);
  EXPECT_FALSE(config.enabled);
  // The outer parentheses are needed: the preprocessor would take the commas inside the braces as
  // separators between macro arguments.
  EXPECT_EQ(config.searchAddresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "::1"}));
  EXPECT_TRUE(config.servers.empty());
  EXPECT_TRUE(config.problems.empty());
}

// LANTRA_NETWORK is a switch too, but one that cannot be read keeps the process off the
// network; the server threads are a whole number, at least 2 and at most 1024.
TEST(NetConfig, NetworkSwitchAndServerThreads) {
  struct NetworkCase {
    const char* value;
    bool enabled;
    bool problem;
  };
  // The reverse of the TLS switches: not set means on, unreadable means off.
  const NetworkCase networks[] = {{"on", true, false},    {"1", true, false},
                                  {"off", false, false},  {"0", false, false},
                                  {"maybe", false, true}, {"", true, false}};
  for (const NetworkCase& c : networks) {
    SCOPED_TRACE(c.value);
    settings = {{"LANTRA_NETWORK", c.value}};
    const NetConfig config = readNetConfig(fromSettings);
    EXPECT_EQ(config.enabled, c.enabled);
    ASSERT_EQ(config.problems.size(), c.problem ? 1u : 0u);
    if (c.problem) {
      // The text is spelled out because "maybe" is the one row with a problem; another such row
      // would need its own text.
      EXPECT_EQ(config.problems[0], "LANTRA_NETWORK=maybe is neither on nor off; using off");
    }
  }
  // hardware_concurrency may return 0 when the number is not known, and 1 on a single core; both
  // become 2, the least number of server threads.
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  // Counts: LANTRA_SERVER_THREADS never below 2, LANTRA_CLIENT_WATCH_US where 0 is a value
  // (never watch); both capped, with one line, and at their default when unreadable.
  struct CountCase {
    const char* setting;
    const char* value;
    std::size_t expected;
    bool problem;
  };
  const char* const kThreads = "LANTRA_SERVER_THREADS";
  const char* const kWatch = "LANTRA_CLIENT_WATCH_US";
  // For the threads, "1" is raised to 2 without a line and "5000" is cut to 1024 with one. "0",
  // "x" and "-3" count as unreadable and give the default, not the minimum. For the watch time "0"
  // is kept as it is.
  const CountCase counts[] = {{kThreads, "", cores, false},   {kThreads, "1", 2, false},
                              {kThreads, "8", 8, false},      {kThreads, "1024", 1024, false},
                              {kThreads, "5000", 1024, true}, {kThreads, "0", cores, true},
                              {kThreads, "x", cores, true},   {kThreads, "-3", cores, true},
                              {kWatch, "", 200, false},       {kWatch, "0", 0, false},
                              {kWatch, "50", 50, false},      {kWatch, "10000", 10000, false},
                              {kWatch, "20000", 10000, true}, {kWatch, "x", 200, true}};
  for (const CountCase& c : counts) {
    SCOPED_TRACE(std::string(c.setting) + "=" + c.value);
    settings = {{c.setting, c.value}};
    const NetConfig config = readNetConfig(fromSettings);
    // This compares pointers, not text, so a row has to name its setting through kThreads or
    // kWatch.
    const bool threads = c.setting == kThreads;
    EXPECT_EQ(threads ? config.serverThreads : config.clientWatchMicros, c.expected);
    EXPECT_EQ(config.problems.size(), c.problem ? 1u : 0u);
  }
}

TEST(NetConfig, HostPortForms) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
  };
  // An IPv6 address needs brackets: in "::1:80" nothing tells where the host ends. Port 0 is
  // refused here, though LANTRA_SERVER_PORT accepts it, and 65536 is one past the highest port.
  // "h:8x" shows that the whole port text must be a number.
  const Case cases[] = {{"127.0.0.1:7311", "127.0.0.1", 7311},
                        {"[::1]:80", "::1", 80},
                        {"host.example:1", "host.example", 1},
                        {"::1:80", nullptr, 0},
                        {"127.0.0.1", nullptr, 0},
                        {"h:0", nullptr, 0},
                        {"h:65536", nullptr, 0},
                        {":80", nullptr, 0},
                        {"[::1]80", nullptr, 0},
                        {"h:8x", nullptr, 0}};
  for (const Case& c : cases) {
    if (c.host == nullptr) {
      EXPECT_THROW(parseHostPort(c.text), std::invalid_argument) << c.text;
      continue;
    }
    HostPort hostPort = parseHostPort(c.text);
    EXPECT_EQ(hostPort.host, c.host) << c.text;
    EXPECT_EQ(hostPort.port, c.port) << c.text;
  }
}

TEST(NetConfig, NetworkOffMeansNoPortEvenWhileServing) {
  // The real environment this time, since create() and beforeServe() take no lookup function. It
  // is set before the context exists, so that it is in place whenever the network code reads it.
  setenv("LANTRA_NETWORK", "off", 1);
  ServerContextImpl::shared_pointer context = ServerContextImpl::create();
  // beforeServe throws std::logic_error unless a provider name and a registry have been set, so
  // both come first even with the network off.
  context->setChannelProviderName("nothing");
  context->attachChannelAccess(getChannelAccess());
  context->beforeServe();
  // Port 0 is the answer for "not listening", and the calls below must likewise come back with
  // nothing found instead of failing.
  EXPECT_EQ(getListenAddress().port, 0);
  EXPECT_EQ(findRemote("anything", 0.2), "");
  EXPECT_FALSE(listRemote("127.0.0.1:1", 0.2, nullptr));
  EXPECT_TRUE(pingNetworkLoop(1));
  context->release();
}

}  // namespace
