// The access rules of a serving host: the rule file's reading and matching as a table, the
// setting, and hosts in processes of their own: one that serves one name to this machine and
// refuses the others before its provider sees them, and ones that a broken file keeps off
// the network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cliCall.h"
#include "cliValues.h"
#include "hostProcess.h"
#include "netAccess.h"
#include "netConfig.h"

namespace {

using tarvic::lantra::AccessRules;
using tarvic::lantra::globMatch;
using tarvic::vendral::cli::CallResult;

// The table pins down that a pattern must cover the whole text ("sum" takes neither "sums" nor
// "su"), that case counts, and that only the star is special: "?" and "[ab]" are compared as plain
// characters, so "[ab]" does not take "a".
TEST(NetAccess, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star stands for any run of characters, the empty one included, so "a*b" takes "ab". "a*b"
  // with "axxbc" fails because the trailing c is left over, and "a*b*c" with "acb" because no c
  // follows the b. "*a*a*a" with "aaaa" needs a star that can give characters back: one of them
  // takes a single a and the others nothing.
  const Case cases[] = {
      {"sum", "sum", true},
      {"sum", "sums", false},
      {"sum", "su", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"sum*", "sum", true},
      {"sum*", "sumTotal", true},
      {"*sum", "mySum", false},
      {"*Sum", "mySum", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "axxbc", false},
      {"a*b*c", "abbbc", true},
      {"a*b*c", "acb", false},
      {"**", "x", true},
      {"*a*a*a", "aaaa", true},
      {"?", "?", true},
      {"?", "x", false},
      {"[ab]", "a", false},
      {"addr:127.*", "addr:127.0.0.1", true},
      {"addr:10.*", "addr:127.0.0.10", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(globMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// Each rule text is parsed once and then asked several questions. A question carries the
// certificate name, the address and the channel separately, since a rule's identity may match
// either the certificate name or the address written with "addr:" in front.
TEST(NetAccess, RuleFileDecides) {
  struct Query {
    const char* certificate;  // empty: plain TCP
    const char* address;
    const char* channel;
    bool allowed;
  };
  struct Case {
    const char* what;
    const char* file;
    std::vector<Query> queries;
  };
  const Case cases[] = {
      {"the one channel to loopback",
       "allow addr:127.0.0.1 sum\n",
       {{"", "127.0.0.1", "sum", true},
        {"", "127.0.0.1", "echo", false},
        {"", "127.0.0.2", "sum", false},
        {"", "::1", "sum", false},
        {"sum", "192.0.2.1", "sum", false}}},
      {"first match wins",
       "deny addr:192.0.2.66 *\nallow addr:192.0.2.* *\nallow * status\n",
       {{"", "192.0.2.66", "sum", false},
        {"", "192.0.2.66", "status", false},
        {"", "192.0.2.7", "sum", true},
        {"", "198.51.100.1", "status", true},
        {"", "198.51.100.1", "sum", false}}},
      {"allow before deny",
       "allow addr:127.0.0.1 sum\ndeny * *\nallow * *\n",
       {{"", "127.0.0.1", "sum", true}, {"", "127.0.0.1", "echo", false}}},
      {"star at start, middle and end",
       "allow *-console ops*\nallow console-*-a *\nallow * *Status\n",
       {{"main-console", "192.0.2.1", "opsRestart", true},
        {"main-console", "192.0.2.1", "sum", false},
        {"console-x-a", "192.0.2.1", "sum", true},
        {"console-x-b", "192.0.2.1", "sum", false},
        {"", "192.0.2.1", "pumpStatus", true},
        {"", "192.0.2.1", "pumpStatusOld", false}}},
      {"certificate name or address",
       "allow console-1 sum\nallow addr:::1 echo\n",
       {{"console-1", "192.0.2.1", "sum", true},
        {"console-1", "192.0.2.1", "echo", false},
        {"console-2", "::1", "echo", true},
        {"", "::1", "echo", true},
        {"", "::1", "sum", false},
        {"addr:::1", "192.0.2.1", "echo", false}}},
      {"comments, blank lines, spacing",
       "# operators\n\n   \n\t# indented comment\n  allow\taddr:127.0.0.1   sum  \r\n"
       "#allow * *\n",
       {{"", "127.0.0.1", "sum", true}, {"", "127.0.0.1", "echo", false}}},
      {"no match denies", "deny addr:192.0.2.1 *\n", {{"", "127.0.0.1", "sum", false}}},
      {"empty file denies everything", "", {{"", "127.0.0.1", "sum", false}}},
      {"only comments deny everything", "# nothing yet\n", {{"name", "::1", "x", false}}},
  };
  for (const Case& c : cases) {
    AccessRules rules = AccessRules::parse(c.file, "rules");
    // An empty or comment-only text still counts as a set of rules. That is what separates "deny
    // everything" from having no file, where everything is allowed.
    EXPECT_TRUE(rules.isSet());
    // The message indexes problems()[0], which is evaluated only when the expectation fails, and
    // then there is at least one entry.
    EXPECT_TRUE(rules.problems().empty()) << c.what << ": " << rules.problems()[0];
    for (const Query& q : c.queries)
      EXPECT_EQ(rules.allows(q.certificate, q.address, q.channel), q.allowed)
          << c.what << ": " << q.certificate << " " << q.address << " " << q.channel;
  }
  // No file: everyone may.
  EXPECT_FALSE(AccessRules().isSet());
  EXPECT_TRUE(AccessRules().allows("", "192.0.2.1", "anything"));
}

// One bad line voids the whole file. Were only that line skipped, "allow * *" followed by "permit
// * *" would let everyone in.
TEST(NetAccess, BadLinesNameTheFileAndLineAndAllowNobody) {
  struct Case {
    const char* file;
    std::vector<std::string> problems;  // each is the start of one problem line
  };
  const Case cases[] = {
      {"allow * *\npermit * *\n", {"access.rules:2: unknown verb 'permit'"}},
      {"Allow * *\n", {"access.rules:1: unknown verb 'Allow'"}},
      {"# ok\nallow *\n", {"access.rules:2: expected 'allow|deny IDENTITY CHANNEL', found 2"}},
      {"allow * * extra\n", {"access.rules:1: expected 'allow|deny IDENTITY CHANNEL', found 4"}},
      {"deny\n\nallow a b\nallow a b c d\n",
       {"access.rules:1: expected", "access.rules:4: expected"}},
      {"allow addr:127.0.0.1 sum # comment\n", {"access.rules:1: expected"}},
  };
  for (const Case& c : cases) {
    AccessRules rules = AccessRules::parse(c.file, "access.rules");
    // This has to be an ASSERT, because the loop below indexes problems() by the expected count.
    ASSERT_EQ(rules.problems().size(), c.problems.size()) << c.file;
    for (std::size_t i = 0; i < c.problems.size(); ++i)
      EXPECT_EQ(rules.problems()[i].compare(0, c.problems[i].size(), c.problems[i]), 0)
          << rules.problems()[i];
    // The good lines of a broken file never let anyone in.
    EXPECT_FALSE(rules.allows("a", "127.0.0.1", "b")) << c.file;
    EXPECT_FALSE(rules.allows("", "127.0.0.1", "sum")) << c.file;
  }
  // A file that cannot be read gives one problem and refuses, just as a broken one does; it is not
  // treated as if no file had been named.
  AccessRules missing = AccessRules::readFile(testing::TempDir() + "noSuchAccessFile");
  ASSERT_EQ(missing.problems().size(), 1u);
  EXPECT_NE(missing.problems()[0].find("noSuchAccessFile cannot be read"), std::string::npos);
  EXPECT_FALSE(missing.allows("", "127.0.0.1", "sum"));
  EXPECT_EQ(AccessRules::readFile("").problems().size(), 1u);

  // The process id in the name keeps parallel runs of the suite from overwriting each other's
  // file.
  const std::string path =
      testing::TempDir() + "netAccessTestRead.rules." + std::to_string(getpid());
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("allow addr:127.0.0.1 sum\n", file);
  std::fclose(file);
  AccessRules read = AccessRules::readFile(path);
  // The file goes before the checks, so a failing ASSERT leaves nothing behind, and the rules must
  // work without it from here on.
  std::remove(path.c_str());
  EXPECT_TRUE(read.problems().empty());
  ASSERT_EQ(read.rules().size(), 1u);
  EXPECT_TRUE(read.allows("", "127.0.0.1", "sum"));
}

// Shared by the whole program, so the test that uses it clears it before and after.
std::map<std::string, std::string> environment;
const char* fakeGetEnv(const char* name) {
  auto found = environment.find(name);
  // An absent variable gives a null pointer and an empty one gives "", as getenv does; the last
  // check of the Setting test depends on that difference. The pointer belongs to the map entry and
  // holds only until that entry changes.
  return found == environment.end() ? nullptr : found->second.c_str();
}

TEST(NetAccess, Setting) {
  environment.clear();
  tarvic::lantra::NetConfig unset = tarvic::lantra::readNetConfig(fakeGetEnv);
  EXPECT_FALSE(unset.accessFileSet);
  environment["LANTRA_ACCESS_FILE"] = "rules/access";
  tarvic::lantra::NetConfig set = tarvic::lantra::readNetConfig(fakeGetEnv);
  EXPECT_TRUE(set.accessFileSet);
  EXPECT_EQ(set.accessFile, "rules/access");
  // Set but empty (an unset shell variable, say) is a file that cannot be read, never "allow
  // everyone".
  environment["LANTRA_ACCESS_FILE"] = "";
  EXPECT_TRUE(tarvic::lantra::readNetConfig(fakeGetEnv).accessFileSet);
  environment.clear();
}

class NetAccessHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nettest::useOwnPorts(1.0); }

  std::string writeRules(const std::string& name, const std::string& text) {
    // Of this process alone: another run of the suite may be writing the same name.
    const std::string path = testing::TempDir() + name + "." + std::to_string(getpid());
    FILE* file = std::fopen(path.c_str(), "w");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_NE(file, nullptr);
    if (file) {
      std::fputs(text.c_str(), file);
      std::fclose(file);
    }
    files_.push_back(path);
    return path;
  }
  // Runs after the test body even when an ASSERT cut it short, by which time the body's local
  // HostProcess objects are gone.
  void TearDown() override {
    for (const std::string& path : files_)
      std::remove(path.c_str());
  }

 private:
  std::vector<std::string> files_;
};

TEST_F(NetAccessHost, RefusesBeforeTheProviderIsReached) {
  // Only Pecho is allowed, so Pfail is refused by the absence of a matching rule, not by a deny
  // line.
  const std::string rules = writeRules("netAccessTestHost.rules", "allow addr:127.0.0.1 Pecho\n");
  nettest::HostProcess host;
  ASSERT_TRUE(host.start(NET_TEST_HOST_PROGRAM, {"P"}, {{"LANTRA_ACCESS_FILE", rules}}));
  ASSERT_GT(host.waitListening(), 0) << host.seen();

  CallResult allowed = tarvic::vendral::cli::callService(
      "Pecho", tarvic::vendral::cli::argumentFromPairs({"a=1"}), 20);
  EXPECT_EQ(allowed.outcome, CallResult::answered) << allowed.message << host.seen();
  CallResult refused = tarvic::vendral::cli::callService(
      "Pfail", tarvic::vendral::cli::argumentFromPairs({"a=1"}), 20);
  EXPECT_NE(refused.outcome, CallResult::answered);
  EXPECT_EQ(refused.message, "access denied") << host.seen();
  EXPECT_TRUE(tarvic::vendral::cli::isRefusal(refused.message));

  // The host's own count shows where the refusal happened: had Pfail got as far as the provider,
  // the count would be above 1.
  host.send("count");
  const std::string created = host.waitFor("channels created", 20);
  EXPECT_EQ(created, "channels created 1") << host.seen();
  host.waitFor("done count", 20);
  EXPECT_EQ(host.finish(), 0) << host.seen();
  // Each refusal is one line with the peer, the identity and the channel, and nothing else
  // mentions the channel (a client may try more than once before it gives up).
  int refusals = 0, mentions = 0;
  // Read after finish(), so that the host's last lines are included.
  std::istringstream lines(host.seen());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Pfail") == std::string::npos)
      continue;
    ++mentions;
    const std::string text = ": access denied to channel 'Pfail' for addr:127.0.0.1";
    // The prefix is 18 characters long. Only the start and end of the line are compared, because
    // what stands between them varies. The size check comes first, since the subtraction is
    // unsigned and would wrap on a short line.
    if (line.compare(0, 18, "lantra: 127.0.0.1:") == 0 && line.size() > text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0)
      ++refusals;
  }
  EXPECT_GE(refusals, 1) << host.seen();
  // Equal counts mean that no line names Pfail except the refusals.
  EXPECT_EQ(mentions, refusals) << host.seen();
}

TEST_F(NetAccessHost, ABadRuleFileMeansNoServingOnTheNetwork) {
  const std::string rules =
      writeRules("netAccessTestBad.rules", "# hosts\nallow addr:127.0.0.1 Becho\npermit * *\n");
  nettest::HostProcess host;
  ASSERT_TRUE(host.start(NET_TEST_HOST_PROGRAM, {"B"}, {{"LANTRA_ACCESS_FILE", rules}}));
  // "not listening" contains "listening" too, so this wait ends on either outcome and the
  // comparison below tells them apart.
  const std::string line = host.waitFor("listening", 30);
  EXPECT_EQ(line, "not listening: cannot listen: " + rules + ":3: unknown verb 'permit' " +
                      "(expected allow or deny)")
      << host.seen();
  // The name is not reachable at all, not even by the line the file allows.
  CallResult call =
      tarvic::vendral::cli::callService("Becho", tarvic::vendral::cli::argumentFromPairs({}), 1);
  // notFound, not a refusal: with no host listening, nobody is there to say "access denied".
  EXPECT_EQ(call.outcome, CallResult::notFound) << call.message;
  EXPECT_EQ(host.finish(), 0) << host.seen();

  // The dravsh host, as a service manager starts it, does not start at all.
  const std::string script =
      writeRules("netAccessTestServe.txt", "load libvendralExamples.so\nstartPVServiceChannel\n");
  nettest::HostProcess served;
  ASSERT_TRUE(served.start(DRAVSH_PROGRAM, {"--serve", script}, {{"LANTRA_ACCESS_FILE", rules}}));
  // waitFor gives "" when no such line comes. The rule file's path and line number are part of the
  // text waited for, so another start-up failure does not pass.
  EXPECT_NE(served.waitFor("dravsh: cannot serve: cannot listen: " + rules + ":3:", 30), "")
      << served.seen();
  EXPECT_EQ(served.finish(), 1) << served.seen();
}

}  // namespace
