// The command-line client as scripts use it: its exit statuses and output against a host in
// a process of its own, and the value rule it shares with rpcCall.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cliCall.h"
#include "cliValues.h"
#include "hostProcess.h"

namespace {

// A status of -1 means that no exit status was obtained: the pipe could not be opened, or the
// shell did not end by exiting.
struct CliRun {
  int status = -1;
  std::string output;  // standard output, then standard error after "--stderr--"
};

// Runs the client through the shell and waits for it to end. args goes in unquoted, so a case can
// quote its own words or add a redirection such as <'file'. prefix stands before the program and
// has to end in a space, as in "env NAME=1 ". popen hands back one stream only, so standard error
// takes the way through a file and is appended after the marker.
CliRun vendral(const std::string& args, const std::string& prefix = std::string()) {
  // Of this process alone: ctest runs the cases of this file side by side.
  const std::string errors =
      testing::TempDir() + "vendralCliTestErrors." + std::to_string(getpid());
  // The single quotes keep a path with spaces in one word; args has none, because the shell is
  // meant to parse it.
  const std::string command = prefix + "'" + VENDRAL_PROGRAM + "' " + args + " 2>'" + errors + "'";
  CliRun run;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t count;
  // Reads to the end of the stream before pclose: a client with more output than the pipe holds
  // would otherwise meet a closed pipe.
  while (pipe && (count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    run.output.append(buffer, count);
  const int raw = pipe ? pclose(pipe) : -1;
  // A raw value of -1, from a failed popen or pclose, does not count as exited either, so it
  // becomes -1 and matches no expected status.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // The marker is added even when standard error is empty. An exact comparison with
  // "3\n--stderr--\n" therefore also shows that nothing was written there.
  run.output += "--stderr--\n";
  if (FILE* file = std::fopen(errors.c_str(), "r")) {
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
      run.output.append(buffer, count);
    std::fclose(file);
  }
  std::remove(errors.c_str());
  return run;
}

// One host serves both tables and the checks after them; its services sum and echo are what the
// commands call. The rows use EXPECT, so a failing row does not hide those behind it.
TEST(VendralCli, ExitStatusesAndOutput) {
  nettest::useOwnPorts(1.0);
  nettest::HostProcess host;
  ASSERT_TRUE(host.start(DRAVSH_PROGRAM, {}));
  host.send("load libvendralExamples.so\nstartPVServiceChannel");
  // The port is needed again below, by list and by LANTRA_SERVERS, where the host is addressed
  // directly.
  const int port = host.waitListening();
  ASSERT_GT(port, 0) << host.seen();
  struct Case {
    // A null output means that only the status is checked, for cases whose text is not pinned down
    // here.
    const char* args;
    int status;
    const char* output;  // exactly, including what went to standard error
  };
  // The JSON is spread over two lines to show that a line break inside the argument does no harm.
  // 40 + 2 gives the 42 expected from both the file and standard input.
  const std::string argumentFile =
      testing::TempDir() + "vendralCliTestArgument." + std::to_string(getpid()) + ".json";
  std::FILE* file = std::fopen(argumentFile.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("{\"a\": 40,\n \"b\": 2}\n", file);
  std::fclose(file);
  // The table below keeps c_str() pointers into these strings, so they have to be named variables
  // that live as long as it does; temporaries would leave the pointers dangling.
  const std::string fromFile = "call sum -d @'" + argumentFile + "'";
  const std::string fromInput = "call sum -d - <'" + argumentFile + "'";
  const std::string unreadable = "call sum -d @'" + argumentFile + ".missing'";
  const std::string unreadableError = "--stderr--\nvendral: -d: cannot read " + argumentFile +
                                      ".missing: No such file or directory\ntry vendral call "
                                      "--help\n";
  // The rows fix the meaning of the statuses: 0 for an answer, 1 for an error the service reports
  // (sum without b), 2 for a command that is wrong in itself, 3 for a channel not found in time.
  // Status 4, a refusal, has its own test because it needs an access file.
  const Case cases[] = {
      {"call sum a=1 b=2", 0, "3\n--stderr--\n"},
      {fromFile.c_str(), 0, "42\n--stderr--\n"},
      {fromInput.c_str(), 0, "42\n--stderr--\n"},
      {unreadable.c_str(), 2, unreadableError.c_str()},
      // A value in double quotes is a string without them.
      {"call --json echo q='\"7\"' r=7 s='\"a\\\"b\"'", 0,
       "{\"q\":\"7\",\"r\":7,\"s\":\"a\\\"b\"}\n--stderr--\n"},
      // Usage errors: the problem, then where to read more; nothing is sent.
      {"call --bogus sum", 2,
       "--stderr--\nvendral: unknown option --bogus\ntry vendral call --help\n"},
      {"--bogus", 2, "--stderr--\nvendral: unknown option --bogus\ntry vendral --help\n"},
      {"call ''", 2,
       "--stderr--\nvendral: call needs a CHANNEL, not an empty name\ntry vendral call --help\n"},
      {"call sum --timeout", 2,
       "--stderr--\nvendral: --timeout takes a positive number of seconds\ntry vendral call "
       "--help\n"},
      {"list nohost", 2,
       "--stderr--\nvendral: list needs HOST:PORT, not 'nohost'\ntry vendral list --help\n"},
      {"list 127.0.0.1:99999", 2,
       "--stderr--\nvendral: '127.0.0.1:99999' has no port between 1 and 65535\ntry vendral "
       "list --help\n"},
      {"call sum --json=x", 2,
       "--stderr--\nvendral: option --json takes no value\ntry vendral call --help\n"},
      {"list 127.0.0.1:0", 2, nullptr},
      {"list :80", 2, nullptr},
      {"list [::1]", 2, nullptr},
      {"list a:1 b:2", 2, nullptr},
      {"find ''", 2, nullptr},
      {"help nothing", 2, nullptr},
      {"find -x sum", 2, nullptr},
      {"call --json sum a=1 b=2.5", 0, "{\"value\":3.5}\n--stderr--\n"},
      {"call sum -d '{\"a\":1,\"b\":2}' --timeout 20", 0, "3\n--stderr--\n"},
      {"call sum a=1", 1, "--stderr--\nvendral: sum: missing numeric field b\n"},
      {"call --timeout 0.3 nothing", 3, "--stderr--\nvendral: nothing not found within 0.3 s\n"},
      {"find sum nothing --timeout 0.3", 3, nullptr},
      {"call", 2, nullptr},
      {"call sum a", 2, nullptr},
      {"call --timeout -1 sum", 2, nullptr},
      {"call sum -d '[1]'", 2, nullptr},
      {"frobnicate", 2, nullptr},
      {"--version", 0, nullptr},
  };
  // Each row is a new client process, so no row depends on what an earlier one left behind.
  for (const Case& c : cases) {
    CliRun run = vendral(c.args);
    EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.output;
    if (c.output) {
      EXPECT_EQ(run.output, c.output) << c.args;
    }
  }
  // No command after this point reads the argument file.
  std::remove(argumentFile.c_str());
  // Each command's usage, however it is asked for.
  struct HelpCase {
    // start is the text the output has to begin with; the rest of the usage is left open. Plain
    // help begins with the usage of call.
    const char* args;
    const char* start;
  };
  const HelpCase helpCases[] = {
      {"call --help", "usage: vendral call "}, {"help call", "usage: vendral call "},
      {"call -h", "usage: vendral call "},     {"find --help", "usage: vendral find "},
      {"help find", "usage: vendral find "},   {"list --help", "usage: vendral list "},
      {"help list", "usage: vendral list "},   {"help", "usage: vendral call "},
  };
  for (const HelpCase& c : helpCases) {
    CliRun run = vendral(c.args);
    EXPECT_EQ(run.status, 0) << c.args << "\n" << run.output;
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(run.output.rfind(c.start, 0), 0u) << c.args << "\n" << run.output;
    // The line break before the marker shows that the help on standard output ended with a
    // complete line.
    EXPECT_NE(run.output.find("\n--stderr--\n"), std::string::npos) << c.args;
  }
  // A host named in LANTRA_SERVERS is asked over TCP, with no search datagram at all.
  const std::string named =
      "env LANTRA_SEARCH_ADDRESSES= LANTRA_SERVERS=127.0.0.1:" + std::to_string(port) + " '" +
      VENDRAL_PROGRAM + "' ";
  // system returns a wait status, not an exit status, but it is 0 exactly when the command exited
  // with 0. That is enough here: the second command only has to fail, whatever its status.
  EXPECT_EQ(std::system((named + "call sum a=2 b=2 >/dev/null").c_str()), 0);
  EXPECT_NE(std::system((named + "call --timeout 0.3 nothing 2>/dev/null").c_str()), 0);
  // list: a reachable host answers with the names it serves, one a line, in the order they
  // were published; an unreachable one is 3.
  CliRun list = vendral("list 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(list.status, 0);
  // The order counts: sum stands before echo because it was published first.
  EXPECT_EQ(list.output, "sum\necho\n--stderr--\n");
  // An unreachable one is one line, with the reason.
  const std::string nobody = "127.0.0.1:" + std::to_string(nettest::freePort());
  // The timeout bounds the attempt in case the connection is neither accepted nor refused.
  CliRun unreachable = vendral("list --timeout 2 " + nobody);
  EXPECT_EQ(unreachable.status, 3);
  // Only the start is compared, since the reason that follows depends on how the connection
  // failed.
  EXPECT_EQ(unreachable.output.rfind("--stderr--\nvendral: " + nobody + " cannot be reached", 0),
            0u)
      << unreachable.output;
  // Two line breaks: one ends the marker, the other the single error line.
  EXPECT_EQ(std::count(unreachable.output.begin(), unreachable.output.end(), '\n'), 2)
      << unreachable.output;
  // With one name found and one missing, both are reported on their own lines. The table above has
  // the same command with status 3, so a single missing name decides the status.
  CliRun find = vendral("find sum nothing --timeout 0.3");
  EXPECT_NE(find.output.find("sum 127.0.0.1:"), std::string::npos) << find.output;
  EXPECT_NE(find.output.find("nothing not found\n"), std::string::npos) << find.output;
  // Status 0 needs every name to be found.
  EXPECT_EQ(vendral("find sum echo").status, 0);
  // --help names every option and every setting.
  CliRun help = vendral("--help");
  EXPECT_EQ(help.status, 0);
  // Words are looked for anywhere in the text, so the help can be rearranged freely, but dropping
  // one of these names fails the test.
  for (const char* word :
       {"--timeout", "--json", "-d JSON", "--version", "LANTRA_SERVERS", "LANTRA_SEARCH_ADDRESSES",
        "LANTRA_SEARCH_PORT", "LANTRA_NETWORK", "LANTRA_HEARTBEAT_S", "LANTRA_MAX_FRAME_BYTES",
        "LANTRA_MAX_NESTING", "LANTRA_MAX_NAME_BYTES", "LANTRA_MAX_REQUEST_BYTES",
        "LANTRA_SERVER_ADDRESS", "LANTRA_SERVER_PORT", "LANTRA_ACCESS_FILE", "exit status"})
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
  // The host has to end with 0 after all of this, so a crash during the cases does not go
  // unnoticed.
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

// Arguments too large for a command line come from a file or a pipe. With the frame limit
// raised on both sides 20 MB and 60 MB pass (not under a sanitizer, where they would take
// minutes); a lowered limit shows the same road just under and just over it.
TEST(VendralCli, LargeArgumentsFromAFileOrStandardInput) {
  nettest::useOwnPorts(5.0);
  struct Case {
    std::size_t padding;  // bytes of the string field beside a and b
    bool fromInput;       // -d - rather than -d @FILE
    int status;
    const char* says;  // the start of the output, or of standard error after a failure
  };
  // frameBytes goes into the environment of both the host and the client; cases are run one after
  // the other against one host.
  struct Limit {
    std::size_t frameBytes;
    bool large;  // skipped under a sanitizer
    std::vector<Case> cases;
  };
  // Beside the padding a frame carries about a hundred bytes: its header, the argument's type
  // and the two numbers.
  const std::size_t lowered = 1 << 20;
  // lowered is 1048576. Padding of 1048376 plus about a hundred bytes stays below it and is
  // answered with 3; padding of 1048476 plus the same goes over it. The client then refuses to
  // send and exits with 3. The text is cut off after "frame of " because the size follows.
  const Limit limits[] = {
      {lowered,
       false,
       {{lowered - 200, false, 0, "3\n"},
        {lowered - 200, true, 0, "3\n"},
        {lowered - 100, false, 3,
         "vendral: sum: request not sent, refused by this process: frame of "}}},
      {80000000, true, {{20000000, false, 0, "3\n"}, {60000000, true, 0, "3\n"}}},
  };
  const std::string file = testing::TempDir() + "vendralCliTestLarge." + std::to_string(getpid());
  for (const Limit& limit : limits) {
    // The limit is skipped before a host is started for it, so a sanitizer build spends no time on
    // it.
    if (limit.large && VENDRAL_SANITIZED)
      continue;
    const std::string frameBytes = std::to_string(limit.frameBytes);
    SCOPED_TRACE("LANTRA_MAX_FRAME_BYTES=" + frameBytes);
    // A new host for each limit, since the limit reaches it through the environment it is started
    // with.
    nettest::HostProcess host;
    ASSERT_TRUE(host.start(DRAVSH_PROGRAM, {}, {{"LANTRA_MAX_FRAME_BYTES", frameBytes}}));
    host.send("load libvendralExamples.so\nstartPVServiceChannel");
    ASSERT_GT(host.waitListening(), 0) << host.seen();
    for (const Case& c : limit.cases) {
      SCOPED_TRACE(std::to_string(c.padding) +
                   (c.fromInput ? " bytes from standard input" : " bytes from a file"));
      {
        // The inner block closes the stream, and so writes out its buffer, before the client opens
        // the file. Without it the client could read a JSON text that is cut short.
        std::ofstream out(file, std::ios::binary);
        out << "{\"a\": 1, \"b\": 2, \"padding\": \"" << std::string(c.padding, 'x') << "\"}";
      }
      // The long timeout leaves room for the large arguments; the smaller ones end long before it.
      CliRun run = vendral(
          "call --timeout 120 sum " + (c.fromInput ? "-d - <'" + file + "'" : "-d @'" + file + "'"),
          "env LANTRA_MAX_FRAME_BYTES=" + frameBytes + " ");
      EXPECT_EQ(run.status, c.status) << run.output;
      // 11 is the length of "--stderr--\n", so after a failure the comparison starts with the
      // client's own message. The marker is always present, because vendral() appends it in every
      // run.
      const std::string shown =
          c.status == 0 ? run.output : run.output.substr(run.output.find("--stderr--\n") + 11);
      EXPECT_EQ(shown.rfind(c.says, 0), 0u) << run.output;
    }
    EXPECT_EQ(host.finish(), 0) << host.seen();
  }
  // Each case overwrites the same file, so one removal at the end is enough.
  std::remove(file.c_str());
}

// Both the host's own report and the client's LANTRA_SERVERS write the address in brackets, which
// keep its colons apart from the one before the port.
TEST(VendralCli, CallsAHostListeningOnIPv6Loopback) {
  nettest::useOwnPorts(1.0);
  nettest::HostProcess host;
  ASSERT_TRUE(host.start(DRAVSH_PROGRAM, {}, {{"LANTRA_SERVER_ADDRESS", "::1"}}));
  host.send("load libvendralExamples.so\nstartPVServiceChannel");
  const std::string line = host.waitFor("listening", 30);
  ASSERT_NE(line.find("lantra: listening on [::1]:"), std::string::npos) << host.seen();
  // The port follows the last colon, since the address has colons too: "[::1]:4000" gives "4000".
  const std::string port = line.substr(line.rfind(':') + 1);
  const std::string command = "env LANTRA_SEARCH_ADDRESSES= LANTRA_SERVERS=[::1]:" + port + " '" +
                              VENDRAL_PROGRAM + "' call sum a=1 b=2";
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[64] = {0};
  // fread goes on until the buffer is full or the stream ends, so one call takes the whole short
  // reply.
  const std::size_t count = pipe ? fread(buffer, 1, sizeof buffer - 1, pipe) : 0;
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
  EXPECT_EQ(std::string(buffer, count), "3\n");
  EXPECT_EQ(host.finish(), 0) << host.seen();
}

// The access file is written before the host starts and removed after it has ended. It allows sum
// and does not mention echo, so echo is refused for want of a rule.
TEST(VendralCli, ExitsFourWhenTheHostRefuses) {
  nettest::useOwnPorts(1.0);
  const std::string rules = testing::TempDir() + "vendralCliTest.rules." + std::to_string(getpid());
  FILE* file = std::fopen(rules.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("# this machine may add, nothing else\nallow addr:127.0.0.1 sum\n", file);
  std::fclose(file);
  nettest::HostProcess host;
  ASSERT_TRUE(host.start(DRAVSH_PROGRAM, {}, {{"LANTRA_ACCESS_FILE", rules}}));
  host.send("load libvendralExamples.so\nstartPVServiceChannel");
  ASSERT_GT(host.waitListening(), 0) << host.seen();
  // The allowed call comes first and shows that the rules were read and that the host can be
  // reached; otherwise the refusal after it would prove little.
  CliRun allowed = vendral("call sum a=1 b=2");
  EXPECT_EQ(allowed.status, 0) << allowed.output;
  EXPECT_EQ(allowed.output, "3\n--stderr--\n");
  CliRun refused = vendral("call echo a=1");
  EXPECT_EQ(refused.status, 4) << refused.output;
  EXPECT_EQ(refused.output, "--stderr--\nvendral: echo: access denied\n");
  EXPECT_EQ(host.finish(), 0) << host.seen();
  std::remove(rules.c_str());
  // Each refusal is one line naming the peer, the identity and the channel, and nothing else
  // mentions the channel (a client may try more than once before it gives up).
  int refusals = 0, mentions = 0;
  // Counted after finish(), when the host has ended and adds no more lines.
  std::istringstream lines(host.seen());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("echo") == std::string::npos)
      continue;
    ++mentions;
    const std::string text = ": access denied to channel 'echo' for addr:127.0.0.1";
    if (line.compare(0, 18, "lantra: 127.0.0.1:") == 0 && line.size() > text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0)
      ++refusals;
  }
  EXPECT_GE(refusals, 1) << host.seen();
  // Equal counts mean that each line with the word echo is a refusal of the expected form.
  EXPECT_EQ(mentions, refusals) << host.seen();

  struct Case {
    const char* message;
    bool refusal;
  };
  // The message text alone decides. "access denied" counts alone or after a channel name, and TLS
  // counts at the start: "the peer wants TLS" has it at the end and is no refusal.
  const Case cases[] = {{"access denied", true},
                        {"echo: access denied", true},
                        {"TLS handshake failed: unknown CA", true},
                        {"TLS", true},
                        {"not found within 5 s", false},
                        {"connection to echo lost", false},
                        {"the peer wants TLS", false},
                        {"", false}};
  for (const Case& c : cases)
    EXPECT_EQ(tarvic::vendral::cli::isRefusal(c.message), c.refusal) << c.message;
}

// First the type chosen for a bare word, then the structures built from words or JSON and how they
// print, then the input that has to be rejected, and last the quoting rule.
TEST(VendralCli, ValueRule) {
  using tarvic::morvel::ScalarType;
  struct Case {
    const char* text;
    ScalarType type;
  };
  // The range is that of a signed 64-bit integer: -9223372036854775808 just fits, while
  // 9223372036854775808 is one too many and stays a string instead of losing digits as a double.
  // "0x10" and "inf", which C number parsing takes, are strings as well, and so is the unfinished
  // "1e".
  const Case cases[] = {{"1", tarvic::morvel::pvLong},
                        {"-9223372036854775808", tarvic::morvel::pvLong},
                        {"9223372036854775808", tarvic::morvel::pvString},
                        {"2.5", tarvic::morvel::pvDouble},
                        {"1e3", tarvic::morvel::pvDouble},
                        {"-.5", tarvic::morvel::pvDouble},
                        {"true", tarvic::morvel::pvBoolean},
                        {"false", tarvic::morvel::pvBoolean},
                        {"True", tarvic::morvel::pvString},
                        {"0x10", tarvic::morvel::pvString},
                        {"inf", tarvic::morvel::pvString},
                        {"1e", tarvic::morvel::pvString},
                        {"\"3\"", tarvic::morvel::pvString},
                        {"", tarvic::morvel::pvString},
                        {"12abc", tarvic::morvel::pvString}};
  for (const Case& c : cases)
    EXPECT_EQ(tarvic::vendral::cli::typeOfValue(c.text), c.type) << "'" << c.text << "'";

  // A dot in a name opens a structure, and names with the same first part share it: a.b and a.c
  // both end up inside a.
  EXPECT_EQ(tarvic::vendral::cli::toJson(
                tarvic::vendral::cli::argumentFromPairs({"a.b=1", "a.c=x", "d=true"})),
            R"({"a":{"b":1,"c":"x"},"d":true})");
  // An array has one element type, so [1,2.5] becomes doubles and prints 1.0; the lone 7 stays an
  // integer.
  EXPECT_EQ(tarvic::vendral::cli::toJson(tarvic::vendral::cli::argumentFromJson(
                R"({"n":{"list":[1,2.5],"names":["a"]},"k":7})")),
            R"({"n":{"list":[1.0,2.5],"names":["a"]},"k":7})");
  // In order: no equals sign, no name, a name given twice, a as both value and structure, and an
  // empty part in the middle and at the end of a dotted name.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"a"}, {"=1"}, {"a=1", "a=2"}, {"a=1", "a.b=2"}, {"a..b=1"}, {"a.=1"}})
    EXPECT_THROW(tarvic::vendral::cli::argumentFromPairs(bad), std::invalid_argument) << bad[0];
  // In order: not an object, cut short, a null, an array of structures, and an array of mixed
  // types.
  for (const char* bad : {"[1]", "{", R"({"a":null})", R"({"a":[{"b":1}]})", R"({"a":[1,"x"]})"})
    EXPECT_THROW(tarvic::vendral::cli::argumentFromJson(bad), std::invalid_argument) << bad;
  // A value in double quotes is a string without them; \" and \\ inside stand for " and \.
  struct Quoted {
    // word is one argument as the program receives it, after a shell has removed its own quotes.
    const char* word;
    const char* json;
  };
  // Quotes are taken off only when they stand at both ends and the last one is not escaped.
  // Quoting also switches off the type rule: q="7" gives the string 7, where q=7 would give a
  // number.
  const Quoted quoted[] = {
      {R"(q="7")", R"({"q":"7"})"},
      {R"(q="true")", R"({"q":"true"})"},
      {R"(q="")", R"({"q":""})"},
      {R"(q="a\"b")", R"({"q":"a\"b"})"},
      {R"(q="a\\")", R"({"q":"a\\"})"},
      {R"(q="a\n")", R"({"q":"a\\n"})"},        // any other backslash stays
      {R"(q="abc\")", R"({"q":"\"abc\\\""})"},  // the last quote escaped: not quoted
      {R"(q=")", R"({"q":"\""})"},
      {R"(q="7)", R"({"q":"\"7"})"},
      {R"(q=7")", R"({"q":"7\""})"},
  };
  for (const Quoted& c : quoted)
    EXPECT_EQ(tarvic::vendral::cli::toJson(tarvic::vendral::cli::argumentFromPairs({c.word})),
              c.json)
        << c.word;
  // A lone field called value prints without its name, and the double 3.0 prints as 3. This is the
  // form in which the calls of sum above show their result.
  EXPECT_EQ(tarvic::vendral::cli::toText(tarvic::vendral::cli::argumentFromPairs({"value=3.0"})),
            "3\n");
  // Other structures print one line for each field, with its full dotted name before the value.
  EXPECT_EQ(
      tarvic::vendral::cli::toText(tarvic::vendral::cli::argumentFromPairs({"a.b=0.1", "c=s"})),
      "a.b 0.1\nc s\n");
}

}  // namespace
