// Running lines against the process-wide command table: registration, help, error lines,
// the failure flag, scripts and exit.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capturedStream.h"
#include "dravsh/dravshHost.h"
#include "gtest/gtest.h"

namespace {

// What the recording commands saw. Commands are plain function pointers, so this is global.
struct Record {
  int calls = 0;
  std::string who;
  int ival = 0;
  double dval = 0;
  std::string sval = "(unset)";
};
Record record;

void recordFirst(const dravshArgBuf* args) {
  ++record.calls;
  record.who = "first";
  record.ival = args[0].ival;
}

void recordSecond(const dravshArgBuf* args) {
  ++record.calls;
  record.who = "second";
  record.ival = args[0].ival;
  record.dval = args[1].dval;
  record.sval = args[2].sval != nullptr ? args[2].sval : "(null)";
}

void printLevel(const dravshArgBuf* args) {
  std::printf("new level %d\n", args[0].ival);
}
void throwRuntimeError(const dravshArgBuf*) {
  throw std::runtime_error("device offline");
}
void throwInt(const dravshArgBuf*) {
  throw 42;
}

const dravshArg levelArg = {"level", dravshArgInt};
const dravshArg gainArg = {"gain", dravshArgDouble};
const dravshArg labelArg = {"label", dravshArgString};
const dravshArg* const levelArgs[] = {&levelArg};
const dravshArg* const threeArgs[] = {&levelArg, &gainArg, &labelArg};
const dravshFuncDef recordFirstDef = {"shellTestRecord", 1, levelArgs};
const dravshFuncDef recordSecondDef = {"shellTestRecord", 3, threeArgs};
const dravshFuncDef printLevelDef = {"shellTestLevel", 1, levelArgs};
const dravshFuncDef throwRuntimeDef = {"shellTestThrow", 0, nullptr};
const dravshFuncDef throwIntDef = {"shellTestThrowInt", 0, nullptr};

class DravshHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dravshRegister(&printLevelDef, printLevel);
    dravshRegister(&throwRuntimeDef, throwRuntimeError);
    dravshRegister(&throwIntDef, throwInt);
  }
  void SetUp() override {
    dravshClearFailed();
    dravshClearExit();
    record = Record();
  }
  void TearDown() override {
    dravshClearFailed();
    dravshClearExit();
  }

  // Runs a line and returns what it wrote on standard error.
  static std::string errorsOf(const std::string& line, bool* ok) {
    CapturedStream err(STDERR_FILENO);
    *ok = dravshExecute(line);
    return err.finish();
  }
};

TEST_F(DravshHostTest, RunsACommandWithConvertedArguments) {
  CapturedStream out(STDOUT_FILENO);
  EXPECT_TRUE(dravshExecute("shellTestLevel 2"));
  EXPECT_TRUE(dravshExecute("shellTestLevel -3   # negative levels are fine"));
  EXPECT_EQ(out.finish(), "new level 2\nnew level -3\n");
  EXPECT_FALSE(dravshHasFailed());
}

TEST_F(DravshHostTest, EmptyAndCommentLinesSucceed) {
  for (const char* line : {"", "   ", "# nothing here", "\n"}) {
    SCOPED_TRACE(line);
    bool ok = false;
    EXPECT_EQ(errorsOf(line, &ok), "");
    EXPECT_TRUE(ok);
  }
  EXPECT_FALSE(dravshHasFailed());
}

TEST_F(DravshHostTest, ASecondRegistrationReplacesTheFirst) {
  dravshRegister(&recordFirstDef, recordFirst);
  ASSERT_TRUE(dravshExecute("shellTestRecord 7"));
  EXPECT_EQ(record.who, "first");

  dravshRegister(&recordSecondDef, recordSecond);
  ASSERT_TRUE(dravshExecute("shellTestRecord 8 0.5 \"a label\""));
  EXPECT_EQ(record.who, "second");
  EXPECT_EQ(record.calls, 2);
  EXPECT_EQ(record.ival, 8);
  EXPECT_DOUBLE_EQ(record.dval, 0.5);
  EXPECT_EQ(record.sval, "a label");

  // The table keeps one entry per name, with the new definition.
  std::string usage;
  ASSERT_TRUE(dravshCommandUsage("shellTestRecord", &usage));
  EXPECT_EQ(usage, "shellTestRecord level(int) gain(double) label(string)");
  std::vector<std::string> names = dravshCommandNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "shellTestRecord"), 1);
}

TEST_F(DravshHostTest, RefusesDefinitionsThatWouldCrash) {
  static const dravshFuncDef unnamed = {nullptr, 0, nullptr};
  static const dravshFuncDef noList = {"shellTestNoList", 2, nullptr};
  static const dravshArg* const holes[] = {nullptr};
  static const dravshFuncDef hole = {"shellTestHole", 1, holes};
  static const dravshFuncDef noFunc = {"shellTestNoFunc", 0, nullptr};
  struct Case {
    const dravshFuncDef* def;
    dravshCallFunc func;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, printLevel, "dravsh: dravshRegister: refused a command without a name\n"},
      {&unnamed, printLevel, "dravsh: dravshRegister: refused a command without a name\n"},
      {&noList, printLevel,
       "dravsh: dravshRegister: refused shellTestNoList: argument count and list do not "
       "match\n"},
      {&hole, printLevel,
       "dravsh: dravshRegister: refused shellTestHole: argument 1 has no description\n"},
      {&noFunc, nullptr, "dravsh: dravshRegister: refused shellTestNoFunc: no call function\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CapturedStream err(STDERR_FILENO);
    dravshRegister(c.def, c.func);
    EXPECT_EQ(err.finish(), c.line);
  }
  std::vector<std::string> names = dravshCommandNames();
  for (const char* name : {"shellTestNoList", "shellTestHole", "shellTestNoFunc"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
  }
}

TEST_F(DravshHostTest, HelpListsEveryCommandSortedWithArguments) {
  CapturedStream captured(STDOUT_FILENO);
  ASSERT_TRUE(dravshExecute("help"));
  std::string out = captured.finish();

  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  std::vector<std::string> names = dravshCommandNames();
  ASSERT_EQ(lines.size(), names.size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), names[i]);
  }
  for (const char* line :
       {"exit", "help [command]", "load path", "shellTestLevel level", "shellTestThrow"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST_F(DravshHostTest, HelpForOneCommand) {
  CapturedStream out(STDOUT_FILENO);
  ASSERT_TRUE(dravshExecute("help shellTestLevel"));
  EXPECT_EQ(out.finish(), "shellTestLevel level\n");
}

// Each bad line prints exactly one line naming the command and the problem, sets the
// failure flag, and leaves the shell working.
TEST_F(DravshHostTest, BadLinesPrintOneErrorLineAndMarkFailure) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"noSuchCommand 1 2", "dravsh: noSuchCommand: unknown command\n"},
      {"shellTestLevel", "dravsh: shellTestLevel: missing argument level(int)\n"},
      {"shellTestLevel abc", "dravsh: shellTestLevel: argument level(int): 'abc' is not an int\n"},
      {"shellTestLevel 1 2", "dravsh: shellTestLevel: too many arguments (takes 1, got 2)\n"},
      {"shellTestLevel \"2", "dravsh: syntax error: unterminated double quote\n"},
      {"shellTestThrow", "dravsh: shellTestThrow: failed: device offline\n"},
      {"shellTestThrowInt", "dravsh: shellTestThrowInt: failed: unknown exception\n"},
      {"help noSuchCommand", "dravsh: help: no command named 'noSuchCommand'\n"},
      {"load", "dravsh: load: missing argument path(string)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    dravshClearFailed();
    bool ok = true;
    EXPECT_EQ(errorsOf(c.line, &ok), c.error);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(dravshHasFailed());
  }
  // Still working, and a good line does not clear the flag.
  CapturedStream out(STDOUT_FILENO);
  EXPECT_TRUE(dravshExecute("shellTestLevel 5"));
  EXPECT_EQ(out.finish(), "new level 5\n");
  EXPECT_TRUE(dravshHasFailed());
  dravshClearFailed();
  EXPECT_FALSE(dravshHasFailed());
}

// Whatever the line holds, its error is one line, and a long word does not make it long.
TEST_F(DravshHostTest, EveryErrorIsOneShortLine) {
  const std::string huge(1 << 20, 'w');
  const std::string hugeShown = std::string(60, 'w') + "... (1048576 bytes)";
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"shellTestLevel 1\\\n", "dravsh: syntax error: backslash at the end of the line\n"},
      {"shellTestLevel \"1\\\n", "dravsh: syntax error: unterminated double quote\n"},
      {std::string("\0shellTestLevel 1\n", 18), "dravsh: syntax error: NUL byte in the line\n"},
      {"\"a\nb\"\tc", "dravsh: a\\nb: unknown command\n"},
      {"'\x01\x7f'", "dravsh: \\x01\\x7f: unknown command\n"},
      {"'cr\r'", "dravsh: cr\\x0d: unknown command\n"},
      {"'back\\slash'", "dravsh: back\\\\slash: unknown command\n"},
      {huge, "dravsh: " + hugeShown + ": unknown command\n"},
      {"shellTestLevel " + huge,
       "dravsh: shellTestLevel: argument level(int): '" + hugeShown + "' is not an int\n"},
      {"help " + huge, "dravsh: help: no command named '" + hugeShown + "'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    bool ok = true;
    EXPECT_EQ(errorsOf(c.line, &ok), c.error);
    EXPECT_FALSE(ok);
  }
}

void describedCommand(const dravshArgBuf*) {}

TEST_F(DravshHostTest, HelpForOneCommandShowsItsDescription) {
  // A description may come before its command.
  dravshDescribe("shellTestDescribed", "does nothing, and says so");
  static const dravshFuncDef describedDef = {"shellTestDescribed", 1, levelArgs};
  dravshRegister(&describedDef, describedCommand);
  struct Case {
    const char* line;
    const char* out;
  };
  const Case cases[] = {
      {"help shellTestDescribed", "shellTestDescribed level - does nothing, and says so\n"},
      {"help help", "help [command] - lists the commands, or shows how to call one\n"},
      {"help load", "load path - loads a plug-in library and runs its registrars\n"},
      {"help exit", "exit - ends the host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CapturedStream out(STDOUT_FILENO);
    ASSERT_TRUE(dravshExecute(c.line));
    EXPECT_EQ(out.finish(), c.out);
  }
  EXPECT_EQ(dravshCommandDescription("shellTestDescribed"), "does nothing, and says so");
  EXPECT_EQ(dravshCommandDescription("shellTestLevel"), "");
}

// What the interrupt mark looked like to the command that ran last.
int interruptSeen = -1;
void seeInterrupt(const dravshArgBuf*) {
  interruptSeen = dravshInterruptRequested();
}
void interruptThenSee(const dravshArgBuf*) {
  dravshNotifyInterrupt();  // as Ctrl-C would while the command waits
  interruptSeen = dravshInterruptRequested();
}

TEST_F(DravshHostTest, AnInterruptReachesTheCommandItCameDuringOnly) {
  static const dravshFuncDef seeDef = {"shellTestSeeInterrupt", 0, nullptr};
  static const dravshFuncDef raiseDef = {"shellTestInterruptThenSee", 0, nullptr};
  dravshRegister(&seeDef, seeInterrupt);
  dravshRegister(&raiseDef, interruptThenSee);

  ASSERT_TRUE(dravshExecute("shellTestInterruptThenSee"));
  EXPECT_EQ(interruptSeen, 1);
  // The next command starts unmarked, and so does one after a Ctrl-C at the prompt.
  ASSERT_TRUE(dravshExecute("shellTestSeeInterrupt"));
  EXPECT_EQ(interruptSeen, 0);
  dravshNotifyInterrupt();
  ASSERT_TRUE(dravshExecute("shellTestSeeInterrupt"));
  EXPECT_EQ(interruptSeen, 0);
  EXPECT_FALSE(dravshStopRequested());
  dravshWaitEvent(0);  // takes the wake-up the interrupts left
}

TEST_F(DravshHostTest, PostedLinesRunOnTheShellsThreadAtItsNextTurn) {
  EXPECT_FALSE(dravshWaitEvent(0.01));
  std::thread poster([] { dravshPostLine("shellTestLevel 11"); });
  poster.join();
  EXPECT_TRUE(dravshWaitEvent(5.0));
  CapturedStream out(STDOUT_FILENO);
  EXPECT_TRUE(dravshRunPosted());
  EXPECT_TRUE(dravshRunPosted());  // each line runs once
  EXPECT_EQ(out.finish(), "new level 11\n");

  dravshPostLine("bogus");
  CapturedStream err(STDERR_FILENO);
  EXPECT_FALSE(dravshRunPosted());
  EXPECT_EQ(err.finish(), "dravsh: bogus: unknown command\n");
  dravshWaitEvent(0);
}

TEST_F(DravshHostTest, ReportErrorMarksFailure) {
  CapturedStream err(STDERR_FILENO);
  dravshReportError("start-up went wrong");
  EXPECT_EQ(err.finish(), "dravsh: start-up went wrong\n");
  EXPECT_TRUE(dravshHasFailed());
}

// A stream over a string, closed when it goes.
struct StringStream {
  explicit StringStream(const std::string& text)
      : data(text), file(fmemopen(&data[0], data.size(), "r")) {}
  ~StringStream() {
    if (file != nullptr)
      std::fclose(file);
  }
  std::string data;
  std::FILE* file;
};

TEST_F(DravshHostTest, StreamRunsEveryLineAndGoesOnAfterErrors) {
  StringStream in("shellTestLevel 1\nbogus\nshellTestLevel 2\nshellTestLevel 3");
  ASSERT_NE(in.file, nullptr);
  CapturedStream out(STDOUT_FILENO);
  CapturedStream errors(STDERR_FILENO);
  EXPECT_FALSE(dravshRunStream(in.file, ""));
  std::string err = errors.finish();
  EXPECT_EQ(out.finish(), "new level 1\nnew level 2\nnew level 3\n");
  EXPECT_EQ(err, "dravsh: bogus: unknown command\n");
  EXPECT_TRUE(dravshHasFailed());
}

TEST_F(DravshHostTest, StopAtFailureEndsTheStreamAtTheFirstFailingLine) {
  StringStream in("shellTestLevel 1\nbogus\nshellTestLevel 2\n");
  CapturedStream out(STDOUT_FILENO);
  CapturedStream errors(STDERR_FILENO);
  EXPECT_FALSE(dravshRunStream(in.file, "", true));
  EXPECT_EQ(errors.finish(), "dravsh: bogus: unknown command\n");
  EXPECT_EQ(out.finish(), "new level 1\n");
}

TEST_F(DravshHostTest, ExitStopsTheStreamAndLaterRuns) {
  StringStream in("shellTestLevel 1\nexit\nshellTestLevel 2\n");
  CapturedStream out(STDOUT_FILENO);
  EXPECT_TRUE(dravshRunStream(in.file, ""));
  EXPECT_TRUE(dravshExitRequested());
  StringStream more("shellTestLevel 3\n");
  EXPECT_TRUE(dravshRunStream(more.file, ""));
  EXPECT_EQ(out.finish(), "new level 1\n");
  EXPECT_FALSE(dravshHasFailed());
}

TEST_F(DravshHostTest, ScriptErrorsNameFileAndLine) {
  std::string pattern = ::testing::TempDir() + "dravshScriptXXXXXX";
  char* path = &pattern[0];
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string script = "# a script\nshellTestLevel 4\nshellTestLevel four\n";
  ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);

  CapturedStream out(STDOUT_FILENO);
  CapturedStream errors(STDERR_FILENO);
  EXPECT_FALSE(dravshRunFile(path));
  std::string err = errors.finish();
  EXPECT_EQ(out.finish(), "new level 4\n");
  EXPECT_EQ(err, "dravsh: " + pattern +
                     ":3: shellTestLevel: argument level(int): 'four' is not an int\n");
  unlink(path);

  // A line run afterwards no longer carries the script's location.
  bool ok = true;
  EXPECT_EQ(errorsOf("bogus", &ok), "dravsh: bogus: unknown command\n");
}

TEST_F(DravshHostTest, AScriptThatCannotBeReadIsAFailure) {
  const std::string folder = ::testing::TempDir();
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/dir/script.dravsh",
       "dravsh: cannot open script '/nonexistent/dir/script.dravsh': No such file or "
       "directory\n"},
      {folder, "dravsh: cannot read script '" + folder + "': Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    dravshClearFailed();
    bool unreadable = false;
    CapturedStream err(STDERR_FILENO);
    EXPECT_FALSE(dravshRunFile(c.path, false, &unreadable));
    EXPECT_EQ(err.finish(), c.error);
    EXPECT_TRUE(unreadable);
    EXPECT_TRUE(dravshHasFailed());
  }
}

}  // namespace
