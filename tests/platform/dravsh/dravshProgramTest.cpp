// The host program run as a subprocess, standard input from a file: exit status, start-up
// loads, scripts, help and exit.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "gtest/gtest.h"
#include "hostSession.h"
#include "lantra/network.h"

namespace {

const char* const programPath = DRAVSH_PROGRAM;
const char* const pluginPath = DRAVSH_TEST_PLUGIN;
const char* const hostPluginPath = DRAVSH_HOST_TEST_PLUGIN;

struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DravshProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "dravshProgramXXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const char* name : {"in", "out", "err", "script", "sub"})
      unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Runs the program with args and input on standard input; env entries are added to the
  // environment.
  Outcome runHost(const std::vector<std::string>& args, const std::string& input,
                  const std::vector<std::string>& env = {}) {
    const std::string in = writeFile("in", input);
    const std::string out = dir_ + "/out";
    const std::string err = dir_ + "/err";
    std::vector<std::string> environment = env;
    for (char** entry = environ; *entry != nullptr; ++entry)
      environment.push_back(*entry);  // the first of a name wins
    std::vector<char*> envp;
    for (std::string& entry : environment)
      envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(programPath));
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome result;
    int spawned = posix_spawn(&pid, programPath, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0)
      return result;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
  }

  std::string dir_;
};

TEST_F(DravshProgramTest, HelpListsThePluginsCommands) {
  Outcome r = runHost({"--no-library", "-l", pluginPath}, "help\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "exit\n"
            "help [command]\n"
            "load path\n"
            "pluginAlpha count [label]\n"
            "pluginBeta [words ...]\n");
}

TEST_F(DravshProgramTest, AFailedCommandMakesTheExitStatusOne) {
  Outcome r = runHost({"--no-library", "-l", pluginPath}, "pluginAlpha one x\npluginAlpha 1 x\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "alpha 1 x\n");
  EXPECT_EQ(r.err, "dravsh: pluginAlpha: argument count(int): 'one' is not an int\n");
}

TEST_F(DravshProgramTest, AFailedStartUpLoadMakesTheExitStatusOne) {
  Outcome r =
      runHost({"--library", "/nonexistent/libvendral.so", "-l", pluginPath}, "pluginAlpha 2\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "alpha 2 (null)\n");
  EXPECT_EQ(r.err,
            "dravsh: cannot load /nonexistent/libvendral.so: cannot open shared object file: "
            "No such file or directory\n");
}

TEST_F(DravshProgramTest, ScriptRunsBeforeStandardInputAndExitEndsBoth) {
  std::string script =
      writeFile("script", "load " + std::string(pluginPath) + "\npluginAlpha 1 script\n");
  Outcome r = runHost({"--no-library", script}, "pluginAlpha 2 stdin\nexit\npluginAlpha 3 never\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "alpha 1 script\nalpha 2 stdin\n");

  script = writeFile("script", "exit\n");
  r = runHost({"--no-library", script}, "help\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(DravshProgramTest, ScriptErrorsCarryTheLine) {
  std::string script = writeFile("script", "\n\nnoSuchCommand\n");
  Outcome r = runHost({"--no-library", script}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dravsh: " + script + ":3: noSuchCommand: unknown command\n");
}

TEST_F(DravshProgramTest, UsageAndBadOptions) {
  Outcome r = runHost({"--help"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: dravsh", 0), 0u) << r.out;

  struct Case {
    std::vector<std::string> args;
    const char* firstLine;
  };
  const Case cases[] = {
      {{"--bogus"}, "dravsh: unknown option --bogus\n"},
      {{"-x", "a.dravsh"}, "dravsh: unknown option -x\n"},
      {{"-l"}, "dravsh: option -l needs a path\n"},
      {{"--library"}, "dravsh: option --library needs a path\n"},
      {{"a.dravsh", "b.dravsh"}, "dravsh: only one script may be given (b.dravsh)\n"},
      {{"a.dravsh", "--", "b.dravsh"}, "dravsh: only one script may be given (b.dravsh)\n"},
      {{"--serve"}, "dravsh: --serve needs a script\n"},
      {{"--serve", "-e"}, "dravsh: --serve needs a script\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    r = runHost(c.args, "");
    EXPECT_EQ(r.status, 2);
    // The problem, and where to read more: not the whole usage.
    EXPECT_EQ(r.err, std::string(c.firstLine) + "try dravsh --help\n");
    EXPECT_EQ(r.out, "");
  }
  // After "--" a word that looks like an option is the script; the later of --library and
  // --no-library wins.
  r = runHost({"--no-library", "--", "-e"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dravsh: cannot open script '-e': No such file or directory\n");
  r = runHost({"--no-library", "--library", "/nonexistent/lib.so"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("dravsh: cannot load /nonexistent/lib.so", 0), 0u) << r.err;
  r = runHost(
      {"--library", "/nonexistent/lib.so", "--no-library", "-l", pluginPath, "-l", pluginPath},
      "pluginAlpha 1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "alpha 1 (null)\n");
}

TEST_F(DravshProgramTest, AScriptThatCannotBeReadEndsTheHostWithOne) {
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {dir_, "dravsh: cannot read script '" + dir_ + "': Is a directory\n"},
      {dir_ + "/missing",
       "dravsh: cannot open script '" + dir_ + "/missing': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome r = runHost({"--no-library", "-l", pluginPath, c.script}, "pluginAlpha 1 never\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DravshProgramTest, StopAtFailureEndsAtTheFirstFailingCommand) {
  const std::string lines = "pluginAlpha 1 a\npluginAlpha x b\npluginAlpha 2 c\n";
  const std::string script = writeFile("script", lines);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"script, -e", {"-e", script}, "pluginAlpha 3 never\n", 1, "alpha 1 a\n"},
      {"script", {script}, "pluginAlpha 3 d\n", 1, "alpha 1 a\nalpha 2 c\nalpha 3 d\n"},
      {"standard input, -e", {"-e"}, lines, 1, "alpha 1 a\n"},
      {"no failure, -e", {"-e"}, "pluginAlpha 1 a\n", 0, "alpha 1 a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--no-library", "-l", pluginPath};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = runHost(args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(DravshProgramTest, VersionAndHelpListEveryOptionAndSetting) {
  Outcome version = runHost({"--version"}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("dravsh ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;

  Outcome help = runHost({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  for (const char* name : {"--library",
                           "--no-library",
                           "-l PATH",
                           "-e ",
                           "--serve",
                           "--version",
                           "--help",
                           "DRAVSH_HISTORY",
                           "~/.dravsh_history",
                           "LANTRA_NETWORK",
                           "LANTRA_SERVER_ADDRESS",
                           "LANTRA_SERVER_PORT",
                           "[7311]",
                           "LANTRA_SERVER_THREADS",
                           "LANTRA_SERVERS",
                           "LANTRA_SEARCH_ADDRESSES",
                           "LANTRA_SEARCH_PORT",
                           "[7312]",
                           "LANTRA_HEARTBEAT_S",
                           "LANTRA_MAX_FRAME_BYTES",
                           "LANTRA_MAX_NESTING",
                           "LANTRA_MAX_NAME_BYTES",
                           "LANTRA_MAX_REQUEST_BYTES",
                           "VENDRAL_METRICS_ADDRESS"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
  }
}

// The settings the sources read, by their names in string literals: every one is in
// --help and in dravsh(1), with its default, and neither names a setting nothing reads.
TEST_F(DravshProgramTest, HelpAndManualNameEverySettingTheSourcesRead) {
  const std::regex literal("\"((LANTRA|VENDRAL|DRAVSH)_[A-Z0-9_]+)\"");
  std::set<std::string> read;
  for (const char* folder : {"platform", "apps", "vendralApp"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(VENDRAL_SOURCE_DIR) / folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h")
        continue;
      const std::string text = readFile(entry.path().string());
      for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
        read.insert((*it)[1].str());
    }
  }
  ASSERT_GT(read.size(), 20u);  // the scan found the network settings at all
  // The library's settings have their entry in its table, from which the help is built.
  std::set<std::string> tabled;
  for (const tarvic::lantra::SettingInfo& setting : tarvic::lantra::networkSettings())
    tabled.insert(setting.names.begin(), setting.names.end());
  for (const std::string& name : read) {
    if (name.rfind("LANTRA_", 0) == 0) {
      EXPECT_EQ(tabled.count(name), 1u) << name << " is read but not in networkSettings()";
    }
  }
  Outcome help = runHost({"--help"}, "");
  ASSERT_EQ(help.status, 0);
  // The manual's environment section, with roff's escapes of '-' undone.
  std::string manual = readFile(std::string(VENDRAL_SOURCE_DIR) + "/docs/man/dravsh.1");
  const std::string::size_type environment = manual.find(".SH ENVIRONMENT");
  ASSERT_NE(environment, std::string::npos);
  manual = manual.substr(environment, manual.find(".SH FILES") - environment);
  struct Source {
    const char* name;
    std::string text;
  };
  const Source sources[] = {{"--help", help.out}, {"dravsh(1)", manual}};
  const std::regex named("\\b((LANTRA|VENDRAL|DRAVSH)_[A-Z0-9_]+)\\b");
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    std::set<std::string> shown;
    for (std::sregex_iterator it(source.text.begin(), source.text.end(), named), end; it != end;
         ++it)
      shown.insert((*it)[1].str());
    for (const std::string& name : read)
      EXPECT_EQ(shown.count(name), 1u) << name << " is read but not named";
    for (const std::string& name : shown)
      EXPECT_EQ(read.count(name), 1u) << name << " is named but nothing reads it";
    // Each entry (a line of its own in --help, what follows .TP in the manual) carries its
    // default in brackets before the next entry begins.
    const std::regex helpEntry("^  (LANTRA|VENDRAL|DRAVSH)_");
    const std::regex manualEntry("^\\.BR? (LANTRA|VENDRAL|DRAVSH)_");
    std::istringstream lines(source.text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
      all.push_back(line);
    auto startsEntry = [&](std::size_t i) {
      return std::regex_search(all[i], helpEntry) ||
             (i > 0 && all[i - 1] == ".TP" && std::regex_search(all[i], manualEntry));
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!startsEntry(i))
        continue;
      bool defaulted = false;
      for (std::size_t j = i; j < all.size() && !defaulted; ++j) {
        if (j > i && (all[j] == ".TP" || startsEntry(j)))
          break;
        defaulted = all[j].find('[') != std::string::npos && all[j].find(']') != std::string::npos;
      }
      EXPECT_TRUE(defaulted) << all[i];
    }
  }
}

// The manual is written by hand; each of the library's settings shows there, in brackets, the
// default that the library's table (and so --help) gives it.
TEST_F(DravshProgramTest, ManualShowsTheLibrarysDefaults) {
  std::istringstream manual(readFile(std::string(VENDRAL_SOURCE_DIR) + "/docs/man/dravsh.1"));
  // Each entry of the manual: the names of its heading line, and its text.
  struct Entry {
    std::vector<std::string> names;
    std::string text;
  };
  std::vector<Entry> entries;
  const std::regex name("\\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\\b");
  bool heading = false;
  for (std::string line; std::getline(manual, line);) {
    if (line.rfind(".SH", 0) == 0 || line == ".TP") {
      heading = line == ".TP";
      continue;
    }
    if (heading) {
      entries.push_back({});
      for (std::sregex_iterator it(line.begin(), line.end(), name), end; it != end; ++it)
        entries.back().names.push_back(it->str());
      heading = false;
    } else if (!entries.empty()) {
      entries.back().text += line + "\n";
    }
  }
  // roff's font changes (\fI, \fR, \fB) are not part of the text.
  const std::regex font("\\\\f[BIRP]");
  for (const tarvic::lantra::SettingInfo& setting : tarvic::lantra::networkSettings()) {
    SCOPED_TRACE(setting.names[0]);
    const Entry* found = nullptr;
    for (const Entry& entry : entries) {
      if (entry.names == setting.names)
        found = &entry;
    }
    ASSERT_NE(found, nullptr) << "no entry whose heading names exactly these settings";
    const std::string text = std::regex_replace(found->text, font, "");
    const std::string::size_type open = text.rfind('[');
    const std::string::size_type close = text.find(']', open);
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << text;
    EXPECT_EQ(text.substr(open + 1, close - open - 1), setting.defaultText) << text;
  }
}

// Under a service manager standard error may be the journal, which reads a line's priority
// from a "<N>" prefix; anywhere else lines read as always.
TEST_F(DravshProgramTest, ErrorLinesCarryTheirPriorityOnlyForTheJournal) {
  const std::string err = writeFile("err", "");
  struct stat st;
  ASSERT_EQ(stat(err.c_str(), &st), 0);
  const std::string journal =
      "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::string setting;
    std::string err;
  };
  const Case cases[] = {
      {journal, "<3>dravsh: noSuchCommand: unknown command\n"},
      {"JOURNAL_STREAM=1:1", "dravsh: noSuchCommand: unknown command\n"},
      {"JOURNAL_STREAM=", "dravsh: noSuchCommand: unknown command\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Outcome r = runHost({"--no-library"}, "noSuchCommand\n", {c.setting});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Standard input a pipe, as when commands come from another program: SIGINT interrupts a
// waiting command but never ends the host; SIGTERM ends it even while it waits for a line.
TEST_F(DravshProgramTest, SignalsWithCommandsFromAPipe) {
  HostSession host;
  ASSERT_TRUE(host.start(programPath, {"--no-library", "-l", hostPluginPath}, {},
                         HostSession::Input::Pipe));
  host.type("testWait 60\n");
  ASSERT_TRUE(host.waitFor("wait started", 30)) << host.shown();
  host.signal(SIGINT);
  ASSERT_TRUE(host.waitFor("wait interrupted", 30)) << host.shown();
  host.signal(SIGINT);  // between commands: nothing to interrupt, nothing ends
  host.type("testWait 0\n");
  ASSERT_TRUE(host.waitFor("wait ended", 30)) << host.shown();
  host.signal(SIGTERM);  // waiting for the next line, which never comes
  EXPECT_EQ(host.waitExit(30), 0) << host.shown();

  // The end of the input still ends it, with the status of what ran.
  HostSession ended;
  ASSERT_TRUE(ended.start(programPath, {"--no-library", "-l", hostPluginPath}, {},
                          HostSession::Input::Pipe));
  ended.type("testWait 0\nnoSuchCommand\n");
  ended.closeInput();
  EXPECT_EQ(ended.waitExit(30), 1) << ended.shown();
  EXPECT_NE(ended.shown().find("wait ended"), std::string::npos) << ended.shown();
}

// A port the host cannot have is a warning (it serves on in-process); for the journal it
// carries "<4>", beside the "<3>" of an error.
TEST_F(DravshProgramTest, AWarningCarriesItsPriorityForTheJournal) {
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const std::string err = writeFile("err", "");
  struct stat st;
  ASSERT_EQ(stat(err.c_str(), &st), 0);
  // The library beside the program serves, on loopback only, searching nowhere else.
  Outcome r = runHost(
      {}, "startPVServiceChannel\nnoSuchCommand\n",
      {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
       "LANTRA_NETWORK=on", "LANTRA_SERVER_ADDRESS=127.0.0.1", "LANTRA_SERVER_PORT=" + port,
       "LANTRA_SEARCH_ADDRESSES=127.0.0.1", "LANTRA_SEARCH_PORT=" + port, "LANTRA_SERVERS="});
  close(taken);
  EXPECT_EQ(r.status, 1) << r.err;
  if (r.err.find("lantra:") == std::string::npos)
    GTEST_SKIP() << "this build's network does not listen: " << r.err;
  EXPECT_EQ(r.err.rfind("<4>lantra: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(port), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n<3>dravsh: noSuchCommand: unknown command\n"), std::string::npos)
      << r.err;
}

// Commands from standard input, and settings that keep the host off the network: it serves
// in process only, says so, and ends with 1 when its input ends, or at once with -e.
TEST_F(DravshProgramTest, UnusableNetworkSettingsFailAHostReadingStandardInput) {
  const std::string rules = writeFile("sub", "allow * *\npermit everything\n");
  const std::vector<std::string> quiet = {"LANTRA_NETWORK=on", "LANTRA_SERVER_ADDRESS=127.0.0.1",
                                          "LANTRA_SERVER_PORT=0",
                                          "LANTRA_SEARCH_ADDRESSES=", "LANTRA_SERVERS="};
  struct Case {
    const char* what;
    std::string setting;
    bool stopAtFailure;
    const char* said;  // the host's own line about it
    const char* out;
  };
  const Case cases[] = {
      {"a bad access file", "LANTRA_ACCESS_FILE=" + rules, false,
       "dravsh: served in process only, not on the network: cannot listen: ", "new level 3\n"},
      {"a bad access file, -e", "LANTRA_ACCESS_FILE=" + rules, true,
       "dravsh: not serving on the network: cannot listen: ", ""},
      {"TLS without a certificate", "LANTRA_TLS=on", false,
       "dravsh: served in process only, not on the network: cannot listen: TLS", "new level 3\n"},
      {"TLS without a certificate, -e", "LANTRA_TLS=on", true,
       "dravsh: not serving on the network: cannot listen: TLS", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = quiet;
    env.push_back(c.setting);
    std::vector<std::string> args;
    if (c.stopAtFailure)
      args.push_back("-e");
    // The 0.1 s pause of startPVServiceChannel lets its server attach, and so the network
    // try to listen, before the next line runs.
    Outcome r = runHost(args, "startPVServiceChannel\nsetChannelBaseDebugLevel 3\n", env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // The same host with usable settings serves and ends with 0.
  Outcome r = runHost({"-e"}, "startPVServiceChannel\nsetChannelBaseDebugLevel 3\n", quiet);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "new level 3\n");
}

// The host at a terminal, the way an operator has it: a pseudo-terminal of its own, in a
// session of its own, so that Ctrl-C typed into it signals the host alone.
class DravshTerminalTest : public DravshProgramTest {
 protected:
  bool startHost(HostSession& host, const std::vector<std::string>& env) {
    std::vector<std::string> environment = {"TERM=dumb", "DRAVSH_HISTORY=off"};
    environment.insert(environment.end(), env.begin(), env.end());
    return host.start(programPath, {"--no-library", "-l", pluginPath, "-l", hostPluginPath},
                      environment, HostSession::Input::Terminal);
  }
};

TEST_F(DravshTerminalTest, CtrlCDropsTheHalfTypedLineAndTheHostGoesOn) {
  HostSession host;
  ASSERT_TRUE(startHost(host, {}));
  ASSERT_TRUE(host.waitFor("dravsh> ", 30)) << host.shown();
  host.type("pluginAlpha 1 half");
  ASSERT_TRUE(host.waitFor("half", 30)) << host.shown();
  host.type("\x03");
  // The shell's own mark and a fresh prompt (the terminal may echo "^C" itself earlier).
  ASSERT_TRUE(host.waitFor("^C\r\ndravsh> ", 30)) << host.shown();
  host.type("pluginAlpha 2 whole\n");
  ASSERT_TRUE(host.waitFor("alpha 2 whole", 30)) << host.shown();
  host.type("exit\n");
  EXPECT_EQ(host.waitExit(30), 0) << host.shown();
  EXPECT_EQ(host.shown().find("alpha 1"), std::string::npos) << host.shown();
  EXPECT_EQ(host.shown().find("half"), host.shown().rfind("half")) << host.shown();
}

TEST_F(DravshTerminalTest, CtrlCEndsAWaitingCommandOnlyAndOthersRunToCompletion) {
  HostSession host;
  ASSERT_TRUE(startHost(host, {}));
  ASSERT_TRUE(host.waitFor("dravsh> ", 30)) << host.shown();
  const auto start = std::chrono::steady_clock::now();
  host.type("testWait 60\n");
  ASSERT_TRUE(host.waitFor("wait started", 30)) << host.shown();
  host.type("\x03");
  ASSERT_TRUE(host.waitFor("wait interrupted", 30)) << host.shown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));

  std::size_t mark = host.shown().size();
  host.type("testSleep 0.3\n");
  ASSERT_TRUE(host.waitFor("sleep started", 30, mark)) << host.shown();
  host.type("\x03");
  ASSERT_TRUE(host.waitFor("sleep ended", 30, mark)) << host.shown();
  // The interrupt belonged to the sleep: the next wait runs its course.
  mark = host.shown().size();
  host.type("testWait 0.05\n");
  ASSERT_TRUE(host.waitFor("wait ended", 30, mark)) << host.shown();
  host.type("exit\n");
  EXPECT_EQ(host.waitExit(30), 0) << host.shown();
}

TEST_F(DravshTerminalTest, TermAndHupEndTheHostWithZeroEvenDuringAWait) {
  struct Case {
    int signal;
    const char* typed;  // what runs when the signal comes
    const char* seen;   // what shows it runs
  };
  const Case cases[] = {
      {SIGTERM, "", "dravsh> "},
      {SIGHUP, "", "dravsh> "},
      {SIGTERM, "testWait 60\n", "wait started"},
      {SIGTERM, "pluginAlpha 1 half", "half"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " " + c.typed);
    HostSession host;
    ASSERT_TRUE(startHost(host, {}));
    ASSERT_TRUE(host.waitFor("dravsh> ", 30)) << host.shown();
    host.type(c.typed);
    ASSERT_TRUE(host.waitFor(c.seen, 30)) << host.shown();
    host.signal(c.signal);
    EXPECT_EQ(host.waitExit(30), 0) << host.shown();
    EXPECT_EQ(host.shown().find("alpha 1"), std::string::npos) << host.shown();
  }
}

TEST_F(DravshTerminalTest, AHistoryFileThatCannotBeWrittenIsOneWarning) {
  HostSession host;
  const std::string file = dir_ + "/missing/history";
  ASSERT_TRUE(startHost(host, {"DRAVSH_HISTORY=" + file}));
  ASSERT_TRUE(host.waitFor("dravsh> ", 30)) << host.shown();
  host.type("pluginAlpha 1 a\npluginAlpha 2 b\nexit\n");
  EXPECT_EQ(host.waitExit(30), 0) << host.shown();
  const std::string warning = "dravsh: cannot write history file '" + file + "'";
  EXPECT_NE(host.shown().find(warning), std::string::npos) << host.shown();
  EXPECT_EQ(host.shown().find(warning), host.shown().rfind(warning)) << host.shown();
  EXPECT_NE(host.shown().find("alpha 2 b"), std::string::npos) << host.shown();
}

TEST_F(DravshTerminalTest, TabCompletesCommandNames) {
  HostSession host;
  ASSERT_TRUE(startHost(host, {}));
  ASSERT_TRUE(host.waitFor("dravsh> ", 30)) << host.shown();
  host.type("pluginAl\t4 completed\nexit\n");
  ASSERT_TRUE(host.waitFor("alpha 4 completed", 30)) << host.shown();
  EXPECT_EQ(host.waitExit(30), 0) << host.shown();
}

TEST_F(DravshTerminalTest, HistoryIsKeptAcrossRunsWhereTheSettingSays) {
  const std::string home = dir_ + "/sub";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::string setting;
    std::string file;  // "" when none may be written
  };
  const Case cases[] = {
      {"default", "-DRAVSH_HISTORY", home + "/.dravsh_history"},
      {"named", "DRAVSH_HISTORY=" + home + "/named", home + "/named"},
      {"off", "DRAVSH_HISTORY=off", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> env = {"HOME=" + home, c.setting};
    {
      HostSession first;
      ASSERT_TRUE(startHost(first, env));
      first.type("pluginAlpha 3 remembered\nexit\n");
      ASSERT_EQ(first.waitExit(30), 0) << first.shown();
    }
    if (!c.file.empty()) {
      EXPECT_NE(readFile(c.file).find("remembered"), std::string::npos) << readFile(c.file);
      struct stat st;
      ASSERT_EQ(stat(c.file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << "history is for its owner only";
    }
    // A second run brings the line back with Ctrl-P (past "exit").
    HostSession second;
    ASSERT_TRUE(startHost(second, env));
    ASSERT_TRUE(second.waitFor("dravsh> ", 30)) << second.shown();
    std::size_t mark = second.shown().size();
    second.type("\x10\x10\n");
    if (!c.file.empty()) {
      EXPECT_TRUE(second.waitFor("alpha 3 remembered", 30, mark)) << second.shown();
    }
    second.type("exit\n");
    EXPECT_EQ(second.waitExit(30), 0) << second.shown();
    if (c.file.empty()) {
      EXPECT_EQ(second.shown().find("alpha 3", mark), std::string::npos) << second.shown();
      EXPECT_NE(access((home + "/.dravsh_history").c_str(), F_OK), 0);
      EXPECT_NE(access("off", F_OK), 0);
    }
    unlink(c.file.c_str());
  }
  rmdir(home.c_str());
}

// With a terminal on standard input the program offers a readline prompt. The terminal is a
// pseudo-terminal; the test types into it and reads what the program shows until it exits.
TEST(DravshInteractiveTest, PromptRunsCommandsUntilExit) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo-terminal on this machine";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_adddup2(&actions, slave, fd);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addclose(&actions, slave);
  std::vector<std::string> args = {programPath, "--no-library", "-l", pluginPath};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, programPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  ASSERT_EQ(spawned, 0);

  // Typed ahead: the terminal keeps the input until readline reads it.
  const std::string typed = "pluginAlpha 5 typed\nnoSuchCommand\nexit\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0)
      continue;
    char buffer[512];
    ssize_t got = read(master, buffer, sizeof(buffer));
    if (got <= 0)
      break;  // EIO once the program has exited and closed the terminal
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << shown;
  // Interactive runs end with 0 even after a failed command.
  EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
  EXPECT_NE(shown.find("dravsh> "), std::string::npos) << shown;
  EXPECT_NE(shown.find("alpha 5 typed"), std::string::npos) << shown;
  EXPECT_NE(shown.find("dravsh: noSuchCommand: unknown command"), std::string::npos) << shown;
}

}  // namespace
