// Splitting lines into words and converting words into command arguments.
#include <climits>
#include <string>
#include <vector>

#include "dravsh/dravshHost.h"
#include "gtest/gtest.h"

namespace {

using Words = std::vector<std::string>;

// Each line is split and its whole word list compared, so a missing, extra or merged word fails
// the row as surely as a wrong one.
TEST(DravshSplitLine, SplitsQuotesEscapesAndComments) {
  struct Case {
    const char* line;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t  ", {}},
      {"# only a comment", {}},
      {"help", {"help"}},
      {"  setChannelBaseDebugLevel   2  ", {"setChannelBaseDebugLevel", "2"}},
      {"a\tb\r\n", {"a", "b"}},
      {"cmd 1 # the rest is ignored", {"cmd", "1"}},
      {"cmd 1#2", {"cmd", "1#2"}},
      {"a#b #c", {"a#b"}},
      {"cmd x\t#y z", {"cmd", "x"}},
      {"cmd ''#x", {"cmd", "#x"}},
      {"cmd x\n", {"cmd", "x"}},
      {"cmd 'a\nb'\n", {"cmd", "a\nb"}},
      {"cmd \"two words\"", {"cmd", "two words"}},
      {"cmd \"\"", {"cmd", ""}},
      {"cmd '' x", {"cmd", "", "x"}},
      {"cmd \"# kept\"", {"cmd", "# kept"}},
      {"cmd '# kept'", {"cmd", "# kept"}},
      {"cmd \"a\\\"b\"", {"cmd", "a\"b"}},
      {"cmd \"back\\\\slash\"", {"cmd", "back\\slash"}},
      {"cmd \"tab\\there\\n\"", {"cmd", "tab\there\n"}},
      {"cmd \"c:\\dir\"", {"cmd", "c:\\dir"}},
      {"cmd 'single \\n \"keeps\" all'", {"cmd", "single \\n \"keeps\" all"}},
      {"cmd a\"b c\"d", {"cmd", "ab cd"}},
      {"cmd 'a'\"b\"c", {"cmd", "abc"}},
      {"cmd two\\ words \\#not", {"cmd", "two words", "#not"}},
      {"cmd \\'x", {"cmd", "'x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The old entry must be gone afterwards: the function replaces the contents of the vector. The
    // rows that expect no words would catch one that only appends.
    Words words{"stale"};
    std::string error;
    ASSERT_TRUE(dravshSplitLine(c.line, &words, &error)) << error;
    EXPECT_EQ(words, c.words);
  }
}

TEST(DravshSplitLine, RejectsUnterminatedQuotesTrailingBackslashAndNul) {
  struct Case {
    // A std::string rather than a char pointer, because two rows contain a NUL byte and need their
    // length given: "cmd a\0b" is 7 bytes, and a plain literal would end at the a.
    std::string line;
    const char* error;
  };
  // An escaped quote does not close the string, so the second row is still open at its end. Where
  // a quote is open and the line also ends in a backslash, the open quote is what gets reported.
  const Case cases[] = {
      {"cmd \"open", "unterminated double quote"},
      {"cmd \"open\\\"", "unterminated double quote"},
      {"cmd 'open", "unterminated single quote"},
      {"cmd end\\", "backslash at the end of the line"},
      // The line's terminator is not a character a backslash can keep.
      {"cmd end\\\n", "backslash at the end of the line"},
      {"cmd end\\\r\n", "backslash at the end of the line"},
      {"cmd \"open\\\n", "unterminated double quote"},
      {std::string("cmd a\0b", 7), "NUL byte in the line"},
      {std::string("\0", 1), "NUL byte in the line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Words words;
    std::string error;
    EXPECT_FALSE(dravshSplitLine(c.line, &words, &error));
    EXPECT_EQ(error, c.error);
  }
}

// A definition with one argument of the given type.
struct OneArg {
  // def points to args, and args points to arg in the same object. The members are initialised in
  // the order they are declared, so args is filled before def takes its address. A copy of a
  // OneArg would still point into the original, so use each one where it was made.
  explicit OneArg(dravshArgType type) : arg{"value", type}, def{"cmd", 1, args} {}
  dravshArg arg;
  const dravshArg* args[1] = {&arg};
  dravshFuncDef def;
};

TEST(DravshArgs, ConvertsIntsWholeWordAndInRange) {
  struct Case {
    const char* word;
    bool ok;
    int value;
  };
  // Hexadecimal is accepted with a sign and in either case: 0x1f is 16 + 15 = 31. The rows on each
  // side of INT_MAX and INT_MIN fix the range, and the twenty-digit one does not fit 64 bits
  // either, so a wider intermediate type alone would not catch it. Leading blanks, which strtol
  // would skip, are refused.
  const Case cases[] = {
      {"0", true, 0},
      {"2", true, 2},
      {"-17", true, -17},
      {"+5", true, 5},
      {"0x1f", true, 31},
      {"-0X10", true, -16},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"abc", false, 0},
      {"12abc", false, 0},
      {"1.5", false, 0},
      {"", false, 0},
      {" 5", false, 0},
      {"--5", false, 0},
      {"0x", false, 0},
  };
  OneArg one(dravshArgInt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    dravshArgs args;
    std::string error;
    // The word list starts with the command name, so the argument's word is at index 1 while its
    // buffer is at index 0.
    bool ok = args.convert(one.def, {"cmd", c.word}, &error);
    // Fatal on a mismatch, so that a buffer is read only after a conversion that succeeded.
    ASSERT_EQ(ok, c.ok) << error;
    if (ok) {
      EXPECT_EQ(args.buffers()[0].ival, c.value);
    } else {
      EXPECT_EQ(error, std::string("argument value(int): '") + c.word + "' is not an int");
    }
  }
}

TEST(DravshArgs, ConvertsDoubles) {
  struct Case {
    const char* word;
    bool ok;
    double value;
  };
  // 1e999 is well formed but beyond the largest double, about 1.8e308; it is refused instead of
  // becoming infinity.
  const Case cases[] = {
      {"1.5", true, 1.5}, {"-2", true, -2.0}, {"1e3", true, 1000.0}, {"1e999", false, 0},
      {"x", false, 0},    {"1.5x", false, 0}, {"", false, 0},        {" 1", false, 0},
  };
  OneArg one(dravshArgDouble);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    dravshArgs args;
    std::string error;
    bool ok = args.convert(one.def, {"cmd", c.word}, &error);
    ASSERT_EQ(ok, c.ok) << error;
    if (ok) {
      EXPECT_DOUBLE_EQ(args.buffers()[0].dval, c.value);
    } else {
      EXPECT_EQ(error, std::string("argument value(double): '") + c.word + "' is not a double");
    }
  }
}

// Numbers have no value that could stand for "not given", so leaving one out is an error, unlike a
// string. The message names the argument in the same form as the usage text.
TEST(DravshArgs, NumbersMustBeGiven) {
  for (dravshArgType type : {dravshArgInt, dravshArgDouble}) {
    OneArg one(type);
    dravshArgs args;
    std::string error;
    EXPECT_FALSE(args.convert(one.def, {"cmd"}, &error));
    EXPECT_EQ(error, "missing argument " + dravshArgUsage(one.arg, 0));
  }
}

// A command can tell an argument that was left out (null) from one given as '' (a valid, empty
// string). Both string types keep this distinction.
TEST(DravshArgs, StringsAreNullWhenNotGivenAndEmptyWhenGivenEmpty) {
  for (dravshArgType type : {dravshArgString, dravshArgPersistentString}) {
    SCOPED_TRACE(type);
    OneArg one(type);
    std::string error;
    dravshArgs missing;
    ASSERT_TRUE(missing.convert(one.def, {"cmd"}, &error));
    EXPECT_EQ(missing.buffers()[0].sval, nullptr);
    dravshArgs empty;
    ASSERT_TRUE(empty.convert(one.def, {"cmd", ""}, &error));
    ASSERT_NE(empty.buffers()[0].sval, nullptr);
    EXPECT_STREQ(empty.buffers()[0].sval, "");
  }
}

TEST(DravshArgs, PersistentStringOutlivesTheCall) {
  OneArg one(dravshArgPersistentString);
  const char* kept = nullptr;
  {
    // The word and the dravshArgs are both destroyed at the end of this block, before kept is
    // read, so the text has to live in storage that belongs to neither.
    std::string word = "kept for ever";
    dravshArgs args;
    std::string error;
    ASSERT_TRUE(args.convert(one.def, {"cmd", word}, &error));
    kept = args.buffers()[0].sval;
  }
  // Under AddressSanitizer a copy that died with the call would be reported here.
  EXPECT_STREQ(kept, "kept for ever");
}

TEST(DravshArgs, PdbbaseIsNullAndTakesItsWord) {
  dravshArg base = {"pdbbase", dravshArgPdbbase};
  dravshArg count = {"count", dravshArgInt};
  const dravshArg* list[] = {&base, &count};
  dravshFuncDef def = {"cmd", 2, list};
  dravshArgs args;
  std::string error;
  // The word "pdbbase" is used up although its buffer stays null. If it were not, count would be
  // given "pdbbase" instead of 3 and the conversion would fail.
  ASSERT_TRUE(args.convert(def, {"cmd", "pdbbase", "3"}, &error)) << error;
  EXPECT_EQ(args.buffers()[0].vval, nullptr);
  EXPECT_EQ(args.buffers()[1].ival, 3);
}

TEST(DravshArgs, ArgvGetsTheWholeLineAndLiftsTheArgumentLimit) {
  dravshArg first = {"first", dravshArgString};
  dravshArg rest = {"all", dravshArgArgv};
  const dravshArg* list[] = {&first, &rest};
  dravshFuncDef def = {"cmd", 2, list};
  dravshArgs args;
  std::string error;
  // Three words follow the command where the definition lists two arguments; without the argv
  // argument this would be too many.
  ASSERT_TRUE(args.convert(def, {"cmd", "a", "b c", "d"}, &error)) << error;
  const dravshArgBuf* buf = args.buffers();
  EXPECT_STREQ(buf[0].sval, "a");
  // The count includes the command name, as in main: cmd, a, "b c" and d make 4. The word "a"
  // shows up twice, as the first argument and as av[1], and a null pointer follows the last word.
  ASSERT_EQ(buf[1].aval.ac, 4);
  EXPECT_STREQ(buf[1].aval.av[0], "cmd");
  EXPECT_STREQ(buf[1].aval.av[1], "a");
  EXPECT_STREQ(buf[1].aval.av[2], "b c");
  EXPECT_STREQ(buf[1].aval.av[3], "d");
  EXPECT_EQ(buf[1].aval.av[4], nullptr);
}

TEST(DravshArgs, TooManyArguments) {
  OneArg one(dravshArgInt);
  dravshArgs args;
  std::string error;
  EXPECT_FALSE(args.convert(one.def, {"cmd", "1", "2", "3"}, &error));
  // The number reported leaves out the command name: four words are passed in, three of them
  // arguments.
  EXPECT_EQ(error, "too many arguments (takes 1, got 3)");

  // With a count of 0 the argument list may be null.
  dravshFuncDef none = {"none", 0, nullptr};
  dravshArgs noArgs;
  EXPECT_TRUE(noArgs.convert(none, {"none"}, &error));
  // The same dravshArgs is converted a second time: an earlier success does not hide a later
  // failure.
  EXPECT_FALSE(noArgs.convert(none, {"none", "x"}, &error));
  EXPECT_EQ(error, "too many arguments (takes 0, got 1)");
}

TEST(DravshUsage, NamesArgumentsWithTheirTypes) {
  dravshArg level = {"level", dravshArgInt};
  dravshArg gain = {"gain", dravshArgDouble};
  dravshArg label = {"label", dravshArgString};
  dravshArg note = {"note", dravshArgPersistentString};
  dravshArg base = {"pdbbase", dravshArgPdbbase};
  dravshArg all = {"all", dravshArgArgv};
  // An argument without a name is shown as "arg" and its position counted from 1, here arg7 for
  // the seventh in the list.
  dravshArg unnamed = {nullptr, dravshArgInt};
  const dravshArg* list[] = {&level, &gain, &label, &note, &base, &all, &unnamed};
  dravshFuncDef def = {"cmd", 7, list};
  EXPECT_EQ(dravshFuncUsage(def),
            "cmd level(int) gain(double) label(string) note(string) pdbbase(pdbbase) "
            "all(argv) arg7(int)");
  const dravshArg* one[] = {&level};
  dravshFuncDef debugLevel = {"setChannelBaseDebugLevel", 1, one};
  EXPECT_EQ(dravshFuncUsage(debugLevel), "setChannelBaseDebugLevel level(int)");
  // help's form: what may be left out in brackets, no type names, nothing for pdbbase; an
  // argv descriptor that is already a synopsis as written.
  EXPECT_EQ(dravshFuncHelp(def), "cmd level gain [label] [note] [all ...] arg7");
  dravshArg synopsis = {"[-t SECONDS] CHANNEL [name=value ...]", dravshArgArgv};
  const dravshArg* argv[] = {&synopsis};
  dravshFuncDef tool = {"rpcCall", 1, argv};
  EXPECT_EQ(dravshFuncHelp(tool), "rpcCall [-t SECONDS] CHANNEL [name=value ...]");
}

// Error lines quote words; a long word must not make a long line.
TEST(DravshShownWord, LongWordsAreCutWithTheirLength) {
  // 64 bytes is the longest word shown whole. One byte more and only the first 60 are kept,
  // followed by the full length, so a cut word never passes for a complete one.
  const std::string exact(64, 'x');
  // "é" is two bytes; a cut inside it would leave half a character.
  const std::string accented = std::string(59, 'a') + "\xc3\xa9" + std::string(10, 'b');
  struct Case {
    std::string word;
    std::string shown;
  };
  // In the accented row the two-byte character takes bytes 60 and 61, so the cut moves back to 59.
  // The length reported is still that of the whole word: 59 + 2 + 10 = 71 bytes.
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {exact, exact},
      {std::string(65, 'x'), std::string(60, 'x') + "... (65 bytes)"},
      {std::string(1 << 20, 'w'), std::string(60, 'w') + "... (1048576 bytes)"},
      {accented, std::string(59, 'a') + "... (71 bytes)"},
  };
  for (const Case& c : cases) {
    // Traces the size and not the word, since one of the words is a megabyte long.
    SCOPED_TRACE(c.word.size());
    EXPECT_EQ(dravshShownWord(c.word), c.shown);
  }
}

}  // namespace
