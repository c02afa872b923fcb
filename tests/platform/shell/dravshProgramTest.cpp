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
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

// Spawns the built program and checks its exit status and what it prints. Batch cases go through
// the fixture: runHost writes the input to a file in a temporary directory of the test's own,
// points the child's three standard descriptors at files there, waits for the child and only then
// reads the output back. The interactive test uses a pseudo-terminal instead, so it has to drain
// the master side itself before it reaps the child. Both ways hand this process's environment on
// to the child through environ.
extern char** environ;

namespace {

const char* const programPath = DRAVSH_PROGRAM;
const char* const pluginPath = DRAVSH_TEST_PLUGIN;

struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// A file that cannot be opened yields an empty string, the same result as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DravshProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs the buffer of a mutable string; dir_
    // takes the finished name afterwards.
    std::string pattern = ::testing::TempDir() + "dravshProgramXXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so a test that writes a file under a new name has to
    // add it here. For names a test did not create, unlink fails and the result is ignored.
    for (const char* name : {"in", "out", "err", "script"})
      unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is complete on disk
    // before a child opens it. Writing the same name again replaces the old content.
    std::ofstream(path) << text;
    return path;
  }

  // Runs the program with args and input on standard input.
  Outcome runHost(const std::vector<std::string>& args, const std::string& input) {
    const std::string in = writeFile("in", input);
    const std::string out = dir_ + "/out";
    const std::string err = dir_ + "/err";
    // The entries borrow the character buffers of args, which must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(programPath));
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // O_TRUNC keeps text of an earlier, longer run out of the result when a test calls runHost
    // repeatedly. Plain files also let the child write without a reader, so waiting first cannot
    // block it as a full pipe would.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome result;
    int spawned = posix_spawn(&pid, programPath, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // ASSERT_EQ needs a function returning void, hence EXPECT_EQ with an explicit return; the
    // status is then still -1.
    EXPECT_EQ(spawned, 0);
    if (spawned != 0)
      return result;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Death by a signal becomes -1, which no real exit status (0 to 255) can equal.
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
            "help command(string)\n"
            "load path(string)\n"
            "pluginAlpha count(int) label(string)\n"
            "pluginBeta words(argv)\n");
}

TEST_F(DravshProgramTest, AFailedCommandMakesTheExitStatusOne) {
  // 'one' fails the int check, yet the second line still runs: a failure does not stop the input,
  // but it is remembered for the exit status.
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
  // The script's load also serves standard input, where pluginAlpha 2 works without -l. The line
  // after exit must leave no output.
  Outcome r = runHost({"--no-library", script}, "pluginAlpha 2 stdin\nexit\npluginAlpha 3 never\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "alpha 1 script\nalpha 2 stdin\n");

  script = writeFile("script", "exit\n");
  // help would print a listing, so empty output proves that exit in the script kept standard input
  // from being run.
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
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.out.rfind("usage: dravsh", 0), 0u) << r.out;

  struct Case {
    std::vector<std::string> args;
    const char* firstLine;
  };
  const Case cases[] = {
      {{"--bogus"}, "dravsh: unknown option --bogus\n"},
      {{"-l"}, "dravsh: option -l needs a path\n"},
      {{"--library"}, "dravsh: option --library needs a path\n"},
      {{"a.dravsh", "b.dravsh"}, "dravsh: only one script may be given (b.dravsh)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    r = runHost(c.args, "");
    EXPECT_EQ(r.status, 2);
    // Without a newline, npos + 1 wraps to 0 and the substring is empty, so the comparison fails
    // instead of throwing.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.firstLine);
    EXPECT_NE(r.err.find("usage: dravsh"), std::string::npos);
  }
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
  // After the dup2 calls the child needs the terminal only as descriptors 0 to 2.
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
  // The parent's copy must go: while it stays open, the child's exit does not close the last slave
  // descriptor, and the read loop below would run until its deadline.
  close(slave);
  ASSERT_EQ(spawned, 0);

  // Typed ahead: the terminal keeps the input until readline reads it.
  const std::string typed = "pluginAlpha 5 typed\nnoSuchCommand\nexit\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready = {master, POLLIN, 0};
    // The one-second limit brings the loop back to the deadline check even when the program stays
    // silent.
    if (poll(&ready, 1, 1000) <= 0)
      continue;
    char buffer[512];
    ssize_t got = read(master, buffer, sizeof(buffer));
    if (got <= 0)
      break;  // EIO once the program has exited and closed the terminal
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  // Closing before waitpid hangs up the terminal, so a child still reading from it after the
  // deadline is not left waiting for input.
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << shown;
  // Interactive runs end with 0 even after a failed command.
  EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
  EXPECT_NE(shown.find("dravsh> "), std::string::npos) << shown;
  // The terminal may echo the typed line too, but that has "Alpha" with a capital, so the
  // lower-case text can come only from the command.
  EXPECT_NE(shown.find("alpha 5 typed"), std::string::npos) << shown;
  EXPECT_NE(shown.find("dravsh: noSuchCommand: unknown command"), std::string::npos) << shown;
}

}  // namespace
