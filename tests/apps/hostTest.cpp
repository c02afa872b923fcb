// The host program as an operator uses it: commands on standard input, output and exit status
// read back. Every run is a fresh process, so the library's singletons start anew each time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct HostRun {
  int status = -1;
  std::string output;  // standard output and standard error, interleaved
  double seconds = 0;
};

// A new file of its own in the temporary folder; the caller removes it.
std::string tempFile() {
  std::string name = testing::TempDir() + "vendralHostTestXXXXXX";
  int fd = mkstemp(&name[0]);
  if (fd >= 0)
    close(fd);
  return name;
}

// Runs `program args < input` and collects what it printed.
HostRun runProgram(const std::string& program, const std::string& args, const std::string& input) {
  std::string in = tempFile(), out = tempFile();
  std::ofstream(in) << input;
  // Each host keeps to itself, so that hosts run side by side never find each other.
  std::string command =
      "LANTRA_NETWORK=off '" + program + "' " + args + " <'" + in + "' >'" + out + "' 2>&1";
  auto start = std::chrono::steady_clock::now();
  int raw = std::system(command.c_str());
  HostRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  run.output = text.str();
  std::remove(in.c_str());
  std::remove(out.c_str());
  return run;
}

// Loads the example services and the rpcCall tool, and starts serving.
const std::string serving =
    "load libvendralExamples.so\nload libvendralTools.so\nstartPVServiceChannel\n";

HostRun runHost(const std::string& input) {
  return runProgram(DRAVSH_PROGRAM, "", input);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether text has a line that is exactly line ("14" is no line "4").
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Whether text has a line that starts with prefix and contains part.
bool hasLineWith(const std::string& text, const std::string& prefix, const std::string& part) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0 && contains(line, part))
      return true;
  }
  return false;
}

TEST(Host, OperatorCommandsPrintTheirLinesAndExitZero) {
  HostRun run = runHost(
      "help\nsetChannelBaseDebugLevel 2\nstartChannelProviderLocal\nstartChannelProviderLocal\n"
      "stopChannelProviderLocal\nstartPVServiceChannel\nstopPVServiceChannel\n");
  EXPECT_EQ(run.status, 0) << run.output;
  // help lists each command with its arguments on a line of its own.
  for (const char* line :
       {"startPVServiceChannel", "stopPVServiceChannel", "setChannelBaseDebugLevel level",
        "startChannelProviderLocal", "stopChannelProviderLocal"})
    EXPECT_TRUE(hasLine(run.output, line)) << line << "\n" << run.output;
  EXPECT_TRUE(hasLine(run.output, "new level 2")) << run.output;
  EXPECT_TRUE(hasLine(run.output, "server already started")) << run.output;
  EXPECT_TRUE(hasLine(run.output, "stopLantraServer")) << run.output;
  // Stopping a running local server waits at least one second.
  EXPECT_GE(run.seconds, 1.0);
}

// help NAME says what each command does, the library's own and the tool's included, with
// what may be left out in brackets and no type names.
TEST(Host, HelpTellsWhatEachCommandDoes) {
  struct Case {
    const char* name;
    const char* start;  // the line's start: the command and its arguments, then " - "
  };
  const Case cases[] = {
      {"startPVServiceChannel", "startPVServiceChannel - serves "},
      {"stopPVServiceChannel", "stopPVServiceChannel - withdraws "},
      {"setChannelBaseDebugLevel", "setChannelBaseDebugLevel level - sets "},
      {"startChannelProviderLocal", "startChannelProviderLocal - starts "},
      {"stopChannelProviderLocal", "stopChannelProviderLocal - stops "},
      {"rpcCall", "rpcCall [-t SECONDS] [-d JSON|@FILE] CHANNEL [name=value ...] - "},
      {"listServices", "listServices"},
      {"help", "help [command] - "},
      {"load", "load path - "},
  };
  std::string input = "load libvendralTools.so\n";
  for (const Case& c : cases)
    input += std::string("help ") + c.name + "\n";
  HostRun run = runHost(input);
  EXPECT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  std::string line;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::getline(lines, line)) << run.output;
    EXPECT_EQ(line.compare(0, std::strlen(c.start), c.start), 0) << line;
    EXPECT_NE(line.find(" - "), std::string::npos) << line;
    EXPECT_EQ(line.find("(argv)"), std::string::npos) << line;
    EXPECT_EQ(line.find("(int)"), std::string::npos) << line;
  }
}

// rpcCall's own words: unknown options are refused before anything is sent, and a quoted
// value is a string without its quotes.
TEST(Host, RpcCallRefusesUnknownOptionsAndKeepsQuotedStrings) {
  struct Case {
    const char* line;
    bool ok;
    const char* seen;  // a line of the output, exactly, or the start of the error line
  };
  const Case cases[] = {
      {"rpcCall -x sum a=1 b=2", false,
       "dravsh: rpcCall: failed: unknown option -x; usage: rpcCall "},
      {"rpcCall sum -t", false, "dravsh: rpcCall: failed: -t takes a positive number of seconds"},
      {"rpcCall -t 0 sum", false, "dravsh: rpcCall: failed: -t takes a positive number of seconds"},
      {"rpcCall sum -d", false, "dravsh: rpcCall: failed: -d takes a JSON object or @FILE"},
      // The response prints a string in quotes, escaped: the string 7, not "7".
      {"rpcCall echo q='\"7\"'", true, "    string q \"7\""},
      {"rpcCall echo q='\"a\\\"b\\\\\"'", true, "    string q \"a\\\"b\\\\\""},
      {"rpcCall echo q=7", true, "    long q 7"},
      {"rpcCall -d - sum", false, "dravsh: rpcCall: failed: -d -: standard input holds"},
      {"rpcCall -d @/nonexistent/arg.json sum", false,
       "dravsh: rpcCall: failed: -d: cannot read /nonexistent/arg.json: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HostRun run = runHost(serving + c.line + "\n");
    EXPECT_EQ(run.status, c.ok ? 0 : 1) << run.output;
    if (c.ok)
      EXPECT_TRUE(hasLine(run.output, c.seen)) << run.output;
    else
      EXPECT_TRUE(hasLineWith(run.output, c.seen, "")) << run.output;
  }
  // -d @FILE reads the argument from a file.
  const std::string argument = tempFile();
  std::ofstream(argument) << "{\"a\": 2,\n \"b\": 3}\n";
  HostRun run = runHost(serving + "rpcCall -d @" + argument + " sum\n");
  std::remove(argument.c_str());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(hasLine(run.output, "    double value 5")) << run.output;
}

TEST(Host, ServesTheExampleServicesToTheRpcTool) {
  HostRun run = runHost(serving + "rpcCall sum a=1 b=2.5\nrpcCall echo greeting=\"hello world\"\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(hasLine(run.output, "    double value 3.5")) << run.output;
  EXPECT_TRUE(hasLine(run.output, "    string greeting \"hello world\"")) << run.output;
}

TEST(Host, AServiceErrorFailsTheCommandAndTheShellGoesOn) {
  HostRun run = runHost(serving + "rpcCall sum a=1\nrpcCall sum a=2 b=2\n");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(hasLineWith(run.output, "dravsh: rpcCall: ", "missing numeric field b"))
      << run.output;
  EXPECT_TRUE(hasLine(run.output, "    double value 4")) << run.output;
}

TEST(Host, StopWithdrawsTheServicesAndStartOffersThemAgain) {
  HostRun run = runHost(
      "load libvendralExamples.so\nload libvendralTools.so\n"
      "startPVServiceChannel\nrpcCall sum a=1 b=1\n"
      "stopPVServiceChannel\nrpcCall -t 0.5 sum a=300 b=300\n"
      "startPVServiceChannel\nrpcCall sum a=100 b=100\n");
  // Only the call made while stopped fails.
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(hasLineWith(run.output, "dravsh: rpcCall: ", "cannot connect to sum")) << run.output;
  EXPECT_FALSE(contains(run.output, "600")) << run.output;
  EXPECT_TRUE(hasLine(run.output, "    double value 2")) << run.output;
  EXPECT_TRUE(hasLine(run.output, "    double value 200")) << run.output;
}

TEST(Host, BadInputIsReportedAndTheShellGoesOn) {
  struct Case {
    const char* line;
    const char* prefix;  // how the error line starts
    const char* part;    // and what it says
  } cases[] = {
      {"noSuchCommand", "dravsh: noSuchCommand: unknown command", ""},
      {"setChannelBaseDebugLevel abc",
       "dravsh: setChannelBaseDebugLevel: argument level(int): 'abc' is not an int", ""},
      {"setChannelBaseDebugLevel", "dravsh: setChannelBaseDebugLevel: missing argument level(int)",
       ""},
      {"load noSuchLibrary.so", "dravsh: load: ", "noSuchLibrary.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HostRun run = runHost(std::string(c.line) + "\nsetChannelBaseDebugLevel 7\n");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(hasLineWith(run.output, c.prefix, c.part)) << run.output;
    EXPECT_TRUE(hasLine(run.output, "new level 7")) << run.output;
  }
}

TEST(Host, ChannelDebugLinesFollowTheLevel) {
  HostRun quiet = runHost(serving + "rpcCall sum a=1 b=1\n");
  EXPECT_FALSE(contains(quiet.output, "ChannelBase::")) << quiet.output;
  HostRun loud = runHost(serving + "setChannelBaseDebugLevel 1\nrpcCall sum a=1 b=1\n");
  EXPECT_EQ(loud.status, 0) << loud.output;
  EXPECT_TRUE(hasLine(loud.output, "ChannelBase::ChannelBase")) << loud.output;
  EXPECT_TRUE(hasLine(loud.output, "ChannelBase::addChannelRPC")) << loud.output;
}

TEST(Host, ExitWithServersRunningAndClientsConnectedIsClean) {
  HostRun run = runProgram(EXIT_WHILE_SERVING_PROGRAM, "", "");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(hasLine(run.output, "connected")) << run.output;
}

}  // namespace
