// Running lines against the process-wide command table: registration, help, error lines,
// the failure flag, scripts and exit.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "dravsh/dravshHost.h"
#include "gtest/gtest.h"

namespace {

// What the recording commands saw. Commands are plain function pointers, so this is global.
struct Record {
  int calls = 0;
  std::string who;
  int ival = 0;
  double dval = 0;
  // A starting value that differs from both an empty label and the "(null)" stored for a null
  // pointer, so a test can tell that no command wrote here.
  std::string sval = "(unset)";
};
Record record;

void recordFirst(const dravshArgBuf* args) {
  ++record.calls;
  record.who = "first";
  record.ival = args[0].ival;
}

// The indexes follow the order of threeArgs: level, gain, label. Each value is read from the
// member that fits its declared type.
void recordSecond(const dravshArgBuf* args) {
  ++record.calls;
  record.who = "second";
  record.ival = args[0].ival;
  record.dval = args[1].dval;
  // A std::string must not be built from a null pointer, so null is recorded as a visible text.
  record.sval = args[2].sval != nullptr ? args[2].sval : "(null)";
}

void printLevel(const dravshArgBuf* args) {
  std::printf("new level %d\n", args[0].ival);
}
void throwRuntimeError(const dravshArgBuf*) {
  throw std::runtime_error("device offline");
}
// Not derived from std::exception, so there is no what() to print and the shell has to report it
// as an unknown exception.
void throwInt(const dravshArgBuf*) {
  throw 42;
}

const dravshArg levelArg = {"level", dravshArgInt};
const dravshArg gainArg = {"gain", dravshArgDouble};
const dravshArg labelArg = {"label", dravshArgString};
const dravshArg* const levelArgs[] = {&levelArg};
const dravshArg* const threeArgs[] = {&levelArg, &gainArg, &labelArg};
// Shares its name with recordSecondDef but takes one argument where that takes three, which lets a
// test see which definition is in force.
const dravshFuncDef recordFirstDef = {"shellTestRecord", 1, levelArgs};
const dravshFuncDef recordSecondDef = {"shellTestRecord", 3, threeArgs};
const dravshFuncDef printLevelDef = {"shellTestLevel", 1, levelArgs};
const dravshFuncDef throwRuntimeDef = {"shellTestThrow", 0, nullptr};
const dravshFuncDef throwIntDef = {"shellTestThrowInt", 0, nullptr};

class DravshHostTest : public ::testing::Test {
 protected:
  // The command table belongs to the process, so registering once serves all tests of this suite.
  static void SetUpTestSuite() {
    dravshRegister(&printLevelDef, printLevel);
    dravshRegister(&throwRuntimeDef, throwRuntimeError);
    dravshRegister(&throwIntDef, throwInt);
  }
  // The failure flag, the exit request and the record are all global. A leftover exit request, for
  // instance, would keep the next test's stream from running any line.
  void SetUp() override {
    dravshClearFailed();
    dravshClearExit();
    record = Record();
  }
  // Cleared again here so that tests outside this suite in the same process do not inherit the
  // flags.
  void TearDown() override {
    dravshClearFailed();
    dravshClearExit();
  }

  // Runs a line and returns what it wrote on standard error.
  static std::string errorsOf(const std::string& line, bool* ok) {
    ::testing::internal::CaptureStderr();
    *ok = dravshExecute(line);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(DravshHostTest, RunsACommandWithConvertedArguments) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(dravshExecute("shellTestLevel 2"));
  // The minus belongs to the number, and everything from the # on is dropped before arguments are
  // counted.
  EXPECT_TRUE(dravshExecute("shellTestLevel -3   # negative levels are fine"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "new level 2\nnew level -3\n");
  EXPECT_FALSE(dravshHasFailed());
}

TEST_F(DravshHostTest, EmptyAndCommentLinesSucceed) {
  // Nothing is left to run in any of these, and that counts as success with no output.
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
  // The quotes keep "a label" together as one argument and are removed from the value. Under the
  // first definition this line would fail with too many arguments.
  ASSERT_TRUE(dravshExecute("shellTestRecord 8 0.5 \"a label\""));
  EXPECT_EQ(record.who, "second");
  // One call from each registration; a replaced function that still ran would push the count
  // higher.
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
  // The definitions are static so that they would stay valid if the table kept a pointer to one of
  // them.
  static const dravshFuncDef unnamed = {nullptr, 0, nullptr};
  static const dravshFuncDef noList = {"shellTestNoList", 2, nullptr};
  // The list is there and its length agrees with the count, but its one entry is null. The message
  // counts arguments from 1, so index 0 is reported as argument 1.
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
    ::testing::internal::CaptureStderr();
    dravshRegister(c.def, c.func);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  std::vector<std::string> names = dravshCommandNames();
  // The two cases without a name cannot be looked up, so only the named ones are checked for
  // having left no entry.
  for (const char* name : {"shellTestNoList", "shellTestHole", "shellTestNoFunc"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
  }
}

TEST_F(DravshHostTest, HelpListsEveryCommandSortedWithArguments) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(dravshExecute("help"));
  std::string out = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> lines;
  // Cuts the output at each newline: "exit\nload path(string)\n" gives "exit" from 0 to 4, and the
  // next search starts at 5. Text after the last newline is not collected, so an unfinished last
  // line makes the count below come out short.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  std::vector<std::string> names = dravshCommandNames();
  // Must stop the test on a mismatch, because the loop below indexes both vectors with the same i.
  ASSERT_EQ(lines.size(), names.size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // For a command without arguments, such as exit, find returns npos and substr takes the whole
    // line.
    EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), names[i]);
  }
  // The table may hold commands from elsewhere in the process, so these lines are searched for and
  // not compared with the full output.
  for (const char* line : {"exit", "help command(string)", "load path(string)",
                           "shellTestLevel level(int)", "shellTestThrow"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST_F(DravshHostTest, HelpForOneCommand) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(dravshExecute("help shellTestLevel"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "shellTestLevel level(int)\n");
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
    // Cleared for every case, so each line has to set the flag itself and cannot pass on the one
    // before it.
    dravshClearFailed();
    // Starts as true so that the false expected below must come from running the line.
    bool ok = true;
    EXPECT_EQ(errorsOf(c.line, &ok), c.error);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(dravshHasFailed());
  }
  // Still working, and a good line does not clear the flag.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(dravshExecute("shellTestLevel 5"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "new level 5\n");
  // The flag is sticky: it records that something failed since it was last cleared, not how the
  // last line went.
  EXPECT_TRUE(dravshHasFailed());
  dravshClearFailed();
  EXPECT_FALSE(dravshHasFailed());
}

TEST_F(DravshHostTest, ReportErrorMarksFailure) {
  ::testing::internal::CaptureStderr();
  // The caller gives only the message; the "dravsh: " prefix and the newline are added to it.
  dravshReportError("start-up went wrong");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dravsh: start-up went wrong\n");
  EXPECT_TRUE(dravshHasFailed());
}

// A stream over a string, closed when it goes.
struct StringStream {
  // Reads from its own copy of the text, so the argument may be a temporary. The stream does not
  // copy the buffer, so data must stay unchanged while the file is open.
  explicit StringStream(const std::string& text)
      : data(text), file(fmemopen(&data[0], data.size(), "r")) {}
  ~StringStream() {
    if (file != nullptr)
      std::fclose(file);
  }
  // Must be declared before file: members are initialised in this order, and opening the stream
  // needs the finished string.
  std::string data;
  std::FILE* file;
};

TEST_F(DravshHostTest, StreamRunsEveryLineAndGoesOnAfterErrors) {
  // The last line has no newline at its end and must still run.
  StringStream in("shellTestLevel 1\nbogus\nshellTestLevel 2\nshellTestLevel 3");
  ASSERT_NE(in.file, nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // One bad line makes the whole run return false, although the lines after it were carried out.
  EXPECT_FALSE(dravshRunStream(in.file, ""));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "new level 1\nnew level 2\nnew level 3\n");
  EXPECT_EQ(err, "dravsh: bogus: unknown command\n");
  EXPECT_TRUE(dravshHasFailed());
}

TEST_F(DravshHostTest, ExitStopsTheStreamAndLaterRuns) {
  StringStream in("shellTestLevel 1\nexit\nshellTestLevel 2\n");
  ::testing::internal::CaptureStdout();
  // Leaving through exit is not a failure, so the run returns true with the third line unread or
  // at least not run.
  EXPECT_TRUE(dravshRunStream(in.file, ""));
  EXPECT_TRUE(dravshExitRequested());
  // The exit request outlasts the first stream. This second run also returns true, but its command
  // must not print anything.
  StringStream more("shellTestLevel 3\n");
  EXPECT_TRUE(dravshRunStream(more.file, ""));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "new level 1\n");
  EXPECT_FALSE(dravshHasFailed());
}

TEST_F(DravshHostTest, ScriptErrorsNameFileAndLine) {
  // mkstemp replaces the six X in place through path, so afterwards pattern holds the real file
  // name and can be used in the expected message.
  std::string pattern = ::testing::TempDir() + "dravshScriptXXXXXX";
  char* path = &pattern[0];
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string script = "# a script\nshellTestLevel 4\nshellTestLevel four\n";
  ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(dravshRunFile(path));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "new level 4\n");
  EXPECT_EQ(err, "dravsh: " + pattern +
                     ":3: shellTestLevel: argument level(int): 'four' is not an int\n");
  unlink(path);

  // A line run afterwards no longer carries the script's location.
  bool ok = true;
  // Without the location being reset, this message would still start with the script's name and
  // line number.
  EXPECT_EQ(errorsOf("bogus", &ok), "dravsh: bogus: unknown command\n");
}

TEST_F(DravshHostTest, MissingScriptIsAFailure) {
  ::testing::internal::CaptureStderr();
  // The directory does not exist either, so opening must fail, and the system's reason is added to
  // the message.
  EXPECT_FALSE(dravshRunFile("/nonexistent/dir/script.dravsh"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dravsh: cannot open script '/nonexistent/dir/script.dravsh': No such file or "
            "directory\n");
  EXPECT_TRUE(dravshHasFailed());
}

}  // namespace
