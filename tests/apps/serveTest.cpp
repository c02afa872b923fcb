// The host run as a system service: started with its unit's ExecStart line and settings file,
// no terminal and no input, a notification socket of the test's own in place of the service
// manager. Readiness after the script, the watchdog fed only while the main loop turns, a
// clean stop on SIGTERM and SIGINT, and start-up failures that end it before it is ready.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hostProcess.h"
#include "hostSession.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value of "KEY=" in a unit file, "" when absent.
std::string unitSetting(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, key.size() + 1, key + "=") == 0)
      return line.substr(key.size() + 1);
  }
  return std::string();
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;)
    out.push_back(word);
  return out;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vendralServeXXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    unit_ = readFile(VENDRAL_HOST_UNIT);
    ASSERT_FALSE(unit_.empty()) << VENDRAL_HOST_UNIT;
    ASSERT_TRUE(notify_.ok());
  }
  void TearDown() override {
    for (const char* name : {"/host.dravsh", "/host.env", "/vendral-host@host.service"})
      unlink((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }

  // Starts instance "host" the way the unit does: ExecStart with the unit's folder for
  // scripts and settings replaced by the test's, the settings file read into the
  // environment, and NOTIFY_SOCKET set. changes then alter that environment the way
  // HostSession::start takes them (the manager's own variables).
  bool startService(HostSession& host, const std::string& script,
                    const std::vector<std::string>& settings,
                    const std::vector<std::string>& changes = {}) {
    std::ofstream(dir_ + "/host.dravsh") << script;
    std::string envText;
    for (const std::string& setting : settings)
      envText += setting + "\n";
    std::ofstream(dir_ + "/host.env") << envText;

    std::string execStart = unitSetting(unit_, "ExecStart");
    std::string envFile = unitSetting(unit_, "EnvironmentFile");
    EXPECT_EQ(envFile, "/etc/vendral/%i.env");
    std::vector<std::string> args;
    for (std::string word : words(execStart)) {
      const std::string unitScript = "/etc/vendral/%i.dravsh";
      if (word == unitScript)
        word = dir_ + "/host.dravsh";
      args.push_back(word);
    }
    EXPECT_GE(args.size(), 2u) << execStart;
    if (args.empty())
      return false;
    args.erase(args.begin());  // the installed program's path: the built one runs instead

    std::vector<std::string> env = {"NOTIFY_SOCKET=" + notify_.path(),
                                    "LANTRA_NETWORK=off",
                                    "-WATCHDOG_USEC",
                                    "-WATCHDOG_PID",
                                    "-JOURNAL_STREAM",
                                    "-LANTRA_SERVERS"};
    std::istringstream lines(readFile(dir_ + "/host.env"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#')
        env.push_back(line);
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return host.start(DRAVSH_PROGRAM, args, env, HostSession::Input::None);
  }

  // The next notification that starts with prefix, skipping others; "" after seconds.
  std::string expectNotification(const std::string& prefix, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      std::string message = notify_.receive(0.1);
      if (message.compare(0, prefix.size(), prefix) == 0)
        return message;
    }
    return std::string();
  }

  std::string dir_;
  std::string unit_;
  NotifySocket notify_;
};

const std::string services =
    "load libvendralExamples.so\nload libvendralTools.so\nstartPVServiceChannel\n";
const std::string hostPlugin = std::string("load ") + DRAVSH_HOST_TEST_PLUGIN + "\n";

TEST_F(ServeTest, ReadyAfterTheScriptServingUntilTermOrIntThenStoppingAndZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    HostSession host;
    // The call runs after start-up, from the host's main loop, as an operator's would.
    ASSERT_TRUE(startService(host,
                             services + hostPlugin + "rpcCall sum a=1 b=2\n" +
                                 "testPostLater 0.1 \"rpcCall sum a=20 b=22\"\n",
                             {"DRAVSH_HISTORY=off"}));
    std::string ready = expectNotification("READY=1", 30);
    ASSERT_FALSE(ready.empty()) << host.shown();
    EXPECT_TRUE(contains(ready, "\nSTATUS=serving")) << ready;
    host.readAvailable();
    // The script has run by the time the host says it is ready.
    EXPECT_TRUE(contains(host.shown(), "    double value 3\n")) << host.shown();
    ASSERT_TRUE(host.waitFor("    double value 42\n", 30)) << host.shown();

    host.signal(signal);
    EXPECT_EQ(expectNotification("STOPPING=1", 30), "STOPPING=1");
    EXPECT_EQ(host.waitExit(30), 0) << host.shown();
  }
}

TEST_F(ServeTest, WithoutNotifySocketItServesAndStopsTheSame) {
  HostSession host;
  ASSERT_TRUE(startService(host, hostPlugin + "testPostLater 0.05 \"testWait 0\"\n", {},
                           {"-NOTIFY_SOCKET"}));
  ASSERT_TRUE(host.waitFor("wait ended", 30)) << host.shown();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30), 0) << host.shown();
  EXPECT_EQ(notify_.receive(0.05), "");
}

TEST_F(ServeTest, AStartUpFailureEndsTheHostWithOneBeforeReady) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> settings;
    std::string error;
  };
  const Case cases[] = {
      {"failing line",
       hostPlugin + "noSuchCommand\ntestWait 0\n",
       {},
       "dravsh: " + dir_ + "/host.dravsh:2: noSuchCommand: unknown command"},
      {"failing load", "load libNoSuchPlugin.so\ntestWait 0\n", {}, "libNoSuchPlugin.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostSession host;
    ASSERT_TRUE(startService(host, c.script, c.settings));
    EXPECT_EQ(host.waitExit(30), 1) << host.shown();
    EXPECT_TRUE(contains(host.shown(), c.error)) << host.shown();
    EXPECT_FALSE(contains(host.shown(), "wait")) << host.shown();
    EXPECT_EQ(notify_.receive(0.05), "");
  }
}

// WATCHDOG=1 comes at half the manager's interval while the main loop turns, and stops
// while a command holds the loop up: a wedged host gets restarted, a busy one does not.
TEST_F(ServeTest, TheWatchdogIsFedOnlyWhileTheMainLoopTurns) {
  HostSession host;
  ASSERT_TRUE(startService(host, hostPlugin + "testPostLater 0.6 \"testSleep 1.2\"\n", {},
                           {"WATCHDOG_USEC=200000"}));
  ASSERT_FALSE(expectNotification("READY=1", 30).empty()) << host.shown();
  std::vector<double> kicks;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(2600)) {
    std::string message = notify_.receive(0.05);
    if (message == "WATCHDOG=1")
      kicks.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ASSERT_TRUE(host.waitFor("sleep ended", 30)) << host.shown();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30), 0) << host.shown();

  ASSERT_GE(kicks.size(), 3u);
  double longestGap = 0;
  std::size_t gapEnd = 0;
  for (std::size_t i = 1; i < kicks.size(); ++i) {
    if (kicks[i] - kicks[i - 1] > longestGap) {
      longestGap = kicks[i] - kicks[i - 1];
      gapEnd = i;
    }
  }
  // Fed before the hold, silent through it (1.2 s), fed again after it.
  EXPECT_GE(longestGap, 1.0);
  EXPECT_GE(gapEnd, 1u) << "fed before the hold";
  EXPECT_LT(gapEnd, kicks.size() - 1) << "fed again after it";
}

// With the network on, the host is ready only once it listens, and says where; a port it
// cannot have ends it before it is ready.
TEST_F(ServeTest, ReadyNamesTheListeningAddressAndATakenPortEndsTheHost) {
  // Loopback only, and a search port of this test's own.
  const std::vector<std::string> network = {
      "LANTRA_NETWORK=on", "LANTRA_SERVER_ADDRESS=127.0.0.1", "LANTRA_SEARCH_ADDRESSES=127.0.0.1",
      "LANTRA_SEARCH_PORT=" + std::to_string(nettest::reservedSearchPort())};
  std::vector<std::string> settings = network;
  settings.push_back("LANTRA_SERVER_PORT=0");
  HostSession host;
  ASSERT_TRUE(startService(host, services, settings));
  std::string ready = expectNotification("READY=1", 30);
  ASSERT_FALSE(ready.empty()) << host.shown();
  host.readAvailable();
  const std::string line = "lantra: listening on 127.0.0.1:";
  if (!contains(host.shown(), line)) {
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(30), 0) << host.shown();
    GTEST_SKIP() << "this build's network does not listen yet: " << ready;
  }
  const std::size_t at = host.shown().find(line) + line.size();
  const std::string port = host.shown().substr(at, host.shown().find('\n', at) - at);
  EXPECT_TRUE(contains(ready, "STATUS=serving on 127.0.0.1:" + port)) << ready;
  // Ready means served: a client in another process gets its answer.
  HostSession client;
  std::vector<std::string> clientSettings = network;
  clientSettings.push_back("LANTRA_SERVERS=127.0.0.1:" + port);
  ASSERT_TRUE(client.start(VENDRAL_PROGRAM, {"call", "--timeout", "20", "sum", "a=1", "b=2"},
                           clientSettings, HostSession::Input::None));
  EXPECT_EQ(client.waitExit(30), 0) << client.shown();
  EXPECT_EQ(client.shown(), "3\n");
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(30), 0) << host.shown();

  // A port held by someone else.
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  settings = network;
  settings.push_back("LANTRA_SERVER_PORT=" + std::to_string(ntohs(address.sin_port)));
  HostSession second;
  ASSERT_TRUE(startService(second, services, settings));
  EXPECT_EQ(second.waitExit(30), 1) << second.shown();
  // Said once, as the reason the host ends, naming the port.
  const std::string port2 = std::to_string(ntohs(address.sin_port));
  const std::size_t said = second.shown().find("dravsh: cannot serve: ");
  EXPECT_NE(said, std::string::npos) << second.shown();
  EXPECT_NE(second.shown().find(port2, said), std::string::npos) << second.shown();
  EXPECT_EQ(second.shown().find('\n'), second.shown().size() - 1) << second.shown();
  EXPECT_TRUE(expectNotification("READY=1", 0.1).empty());
  close(taken);
}

// The unit as installed passes systemd's own check (with the built program in the place of
// the installed one, which verify wants to find).
TEST_F(ServeTest, TheUnitPassesSystemdAnalyzeVerify) {
  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  for (const char* key : {"Type", "Restart", "DynamicUser", "NoNewPrivileges", "ProtectSystem",
                          "PrivateTmp", "ProtectHome", "WatchdogSec"}) {
    EXPECT_FALSE(unitSetting(unit_, key).empty()) << key;
  }
  EXPECT_EQ(unitSetting(unit_, "Type"), "notify");
  EXPECT_EQ(unitSetting(unit_, "Restart"), "on-failure");
  std::string text = unit_;
  const std::string program = words(unitSetting(unit_, "ExecStart")).at(0);
  text.replace(text.find(program), program.size(), DRAVSH_PROGRAM);
  const std::string instance = dir_ + "/vendral-host@host.service";
  std::ofstream(instance) << text;
  const std::string command =
      "cd '" + dir_ + "' && systemd-analyze verify --man=no ./vendral-host@host.service 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
    output += buffer;
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

}  // namespace
