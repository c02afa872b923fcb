/*
 * Checks how request texts become PVStructure trees and how bad ones are refused. Texts go through
 * getCreateRequest, and a RecordingRequester held by the fixture collects the messages: a good
 * text must give a structure and no message, a bad one null and exactly one error. Further tests
 * cover repeated use of one text, use from several threads and the length limit, which is set by a
 * free function and so has to be put back after a test.
 */
#include "morvel/createRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "morvel/pvData.h"

namespace tarvic {
namespace morvel {
namespace {

// Keeps every message it is given, with its type.
class RecordingRequester : public Requester {
 public:
  std::string getRequesterName() override { return "recorder"; }
  // A message and its type are stored at the same index of the two lists.
  void message(const std::string& text, MessageType type) override {
    messages.push_back(text);
    types.push_back(type);
  }
  std::vector<std::string> messages;
  std::vector<MessageType> types;
};

class CreateRequestTest : public ::testing::Test {
 protected:
  PVStructurePtr create(const std::string& text) {
    return getCreateRequest()->createRequest(text, requester);
  }
  // GoogleTest builds a new fixture for each test, so messages do not carry over between tests,
  // only between the rows of one.
  std::shared_ptr<RecordingRequester> requester = std::make_shared<RecordingRequester>();
};

TEST_F(CreateRequestTest, ValidTexts) {
  struct Row {
    const char* text;
    const char* dump;
  } rows[] = {
      {"", "structure"},
      {"record[process=true]field()",
       "structure\n"
       "    structure record\n"
       "        structure _options\n"
       "            string process \"true\"\n"
       "    structure field"},
      {"field(a,b.c)",
       "structure\n"
       "    structure field\n"
       "        structure a\n"
       "        structure b\n"
       "            structure c"},
      {"record[queueSize=2]field(value)",
       "structure\n"
       "    structure record\n"
       "        structure _options\n"
       "            string queueSize \"2\"\n"
       "    structure field\n"
       "        structure value"},
      {"field(value[x=y])",
       "structure\n"
       "    structure field\n"
       "        structure value\n"
       "            structure _options\n"
       "                string x \"y\""},
      {"putField(a)getField(b)",
       "structure\n"
       "    structure putField\n"
       "        structure a\n"
       "    structure getField\n"
       "        structure b"},
      // Blanks are ignored around items, dotted names merge, values keep inner blanks.
      {" record[ a = 1 , b=x y ] field( s.t , s.u[q=1.5] ) ",
       "structure\n"
       "    structure record\n"
       "        structure _options\n"
       "            string a \"1\"\n"
       "            string b \"x y\"\n"
       "    structure field\n"
       "        structure s\n"
       "            structure t\n"
       "            structure u\n"
       "                structure _options\n"
       "                    string q \"1.5\""},
      {"record[]", "structure\n    structure record\n        structure _options"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    PVStructurePtr pv = create(row.text);
    // Stops the test on null, since the next line reads through pv; the last message, if there is
    // one, is shown as the cause.
    ASSERT_NE(pv, nullptr) << (requester->messages.empty() ? "" : requester->messages.back());
    EXPECT_EQ(pv->toString(), row.dump);
  }
  // The list is not cleared between rows, so this one check covers all of them.
  EXPECT_TRUE(requester->messages.empty());
}

TEST_F(CreateRequestTest, OptionsAreReadableStrings) {
  PVStructurePtr pv = create("record[process=true]field()");
  ASSERT_NE(pv, nullptr);
  EXPECT_TRUE(pv->getSubFieldT<PVString>("record._options.process")->getAs<bool>());
}

TEST_F(CreateRequestTest, MalformedTextsAreRefusedWithAReason) {
  // reason is only a part of the message. Positions count from 0: field(a has 7 characters, so the
  // missing ')' is reported at 7, the end of the text.
  struct Row {
    const char* text;
    const char* reason;
  } rows[] = {
      {"field(a", "missing ')' at position 7"},
      {"field(a[x=y)", "missing ']'"},
      {"record[process=true", "missing ']'"},
      {"field(a]", "unbalanced ']'"},
      {"field(a))", "unexpected ')'"},
      {"record[process]", "option 'process' without '='"},
      {"record[a=1,b]", "option 'b' without '='"},
      {"record[=1]", "empty option name"},
      {"record[a=]", "option 'a' has no value"},
      {"record[a=1,a=2]", "duplicate option 'a'"},
      {"field(a,)", "empty field name"},
      {"field(,a)", "empty field name"},
      {"field(a..b)", "empty field name"},
      {"field(.a)", "empty field name"},
      {"field(_options)", "reserved field name"},
      {"field(a b)", "unexpected 'b' in field list"},
      {"field()x", "unknown request part 'x'"},
      {"fields(a)", "unknown request part 'fields'"},
      {"record", "expected '[' after record"},
      {"field", "expected '(' after field"},
      {"record(a)", "expected '[' after record"},
      {"field(a){", "unexpected '{'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    requester->messages.clear();
    requester->types.clear();
    EXPECT_EQ(create(row.text), nullptr);
    ASSERT_EQ(requester->messages.size(), 1u);
    EXPECT_EQ(requester->types[0], errorMessage);
    EXPECT_NE(requester->messages[0].find(row.reason), std::string::npos) << requester->messages[0];
    // rfind with start 0 can match only at the beginning, so this demands the prefix without
    // scanning the text.
    EXPECT_EQ(requester->messages[0].rfind("bad request text: ", 0), 0u) << requester->messages[0];
  }
}

// Many names in one list: a name given again merges with the first, wherever it stands.
TEST_F(CreateRequestTest, ManyFieldsMergeByName) {
  std::string text = "record[";
  for (int n = 0; n < 50; ++n)
    text += (n ? ",o" : "o") + std::to_string(n) + "=" + std::to_string(n);
  text += "]field(";
  for (int n = 0; n < 200; ++n)
    text += "f" + std::to_string(n) + ",";
  // f3, f150 and f0 are already in the list. They must gain sub-fields or stay as they are, so the
  // count below remains 200 and not 203.
  text += "f3.x,f150.y[k=v],f0)";
  PVStructurePtr pv = create(text);
  ASSERT_NE(pv, nullptr) << requester->messages.at(0);
  auto fields = pv->getSubFieldT<PVStructure>("field");
  EXPECT_EQ(fields->getNumberFields(), 200u);
  EXPECT_EQ(fields->getStructure()->getFieldNames()[150], "f150");
  EXPECT_NE(pv->getSubField<PVStructure>("field.f3.x"), nullptr);
  EXPECT_EQ(pv->getSubFieldT<PVString>("field.f150.y._options.k")->get(), "v");
  EXPECT_EQ(pv->getSubFieldT<PVString>("record._options.o49")->get(), "49");

  // Options, unlike fields, may not repeat. The option list is cut out of text: it starts after
  // the 7 characters of record[ and ends before the first ']'; o20 is then added a second time.
  EXPECT_EQ(create("record[" + text.substr(7, text.find(']') - 7) + ",o20=again]"), nullptr);
  ASSERT_FALSE(requester->messages.empty());
  EXPECT_NE(requester->messages.back().find("duplicate option 'o20'"), std::string::npos);
}

// Structures of one text share their type description but never their values: changing
// one result changes neither another nor what later calls give.
TEST_F(CreateRequestTest, ResultsOfOneTextShareTypeNotValues) {
  const std::string text = "record[process=true]field(value,alarm.severity)";
  PVStructurePtr first = create(text);
  PVStructurePtr second = create(text);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->getStructure(), second->getStructure());
  EXPECT_EQ(*first, *second);
  first->getSubFieldT<PVString>("record._options.process")->put("false");
  EXPECT_EQ(second->getSubFieldT<PVString>("record._options.process")->get(), "true");
  // A third call after the change shows that whatever is kept for this text was not altered
  // through first.
  EXPECT_EQ(create(text)->getSubFieldT<PVString>("record._options.process")->get(), "true");
}

// Many threads asking for more texts than are kept at once: every result is right.
TEST_F(CreateRequestTest, ConcurrentRequestsOfManyTexts) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 300; ++i) {
        // 7 and 100 share no factor, so in 300 rounds each thread asks for each of the 100 texts
        // three times. The offset t makes the threads ask for neighbouring texts in the same
        // round: for i = 1 they ask for 7, 8, 9 and 10.
        const int n = (i * 7 + t) % 100;
        // No requester is passed, as RecordingRequester has no lock around its lists.
        PVStructurePtr pv = getCreateRequest()->createRequest(
            "record[n=" + std::to_string(n) + "]field(f" + std::to_string(n) + ")", nullptr);
        // A correct value is then overwritten with "changed". If results shared their values, a
        // later request for the same n would read that and be counted as wrong.
        if (!pv || pv->getSubFieldT<PVString>("record._options.n")->get() != std::to_string(n) ||
            !pv->getSubField<PVStructure>("field.f" + std::to_string(n)))
          ++wrong;
        else
          pv->getSubFieldT<PVString>("record._options.n")->put("changed");
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CreateRequestTest, EmbeddedNulIsNotTheEnd) {
  // The length 17 is 8 + 1 + 8. Without it the string would end at the zero byte and field(a)
  // would be accepted.
  EXPECT_EQ(create(std::string("field(a)\0field(b)", 17)), nullptr);
  ASSERT_EQ(requester->messages.size(), 1u);
  EXPECT_NE(requester->messages[0].find("unexpected control character"), std::string::npos);
}

TEST_F(CreateRequestTest, NullRequesterIsAllowed) {
  EXPECT_EQ(getCreateRequest()->createRequest("field(", nullptr), nullptr);
  EXPECT_NE(getCreateRequest()->createRequest("field(a)", nullptr), nullptr);
}

TEST_F(CreateRequestTest, DeepNestingIsRefused) {
  // The text reaches 10001 levels in 20008 bytes, well under the 65536 byte limit, so the depth is
  // what gets it refused.
  std::string deep = "field(a";
  for (int i = 0; i < 10000; ++i)
    deep += ".a";
  deep += ")";
  EXPECT_EQ(create(deep), nullptr);
  ASSERT_EQ(requester->messages.size(), 1u);
  EXPECT_NE(requester->messages[0].find("nested too deeply"), std::string::npos);
  // The message quotes only the start of a long text.
  EXPECT_LT(requester->messages[0].size(), 200u);
}

// Restores the default limit whatever a test set.
class RequestTextLimitTest : public CreateRequestTest {
 protected:
  // Runs even when an ASSERT leaves the test early; otherwise a small limit would reach the tests
  // that follow in the same process.
  ~RequestTextLimitTest() override { setMaxRequestTextBytes(65536); }
};

// A valid text of exactly size bytes: "field(" then a name of the rest, then ")".
std::string requestTextOfSize(size_t size) {
  // 7 is the length of field( and ) together. size must be at least 7, as a smaller one would wrap
  // round in size_t.
  return "field(" + std::string(size - 7, 'a') + ")";
}

TEST_F(RequestTextLimitTest, LongerTextThanTheLimitIsRefused) {
  EXPECT_EQ(getMaxRequestTextBytes(), 65536u);
  struct Row {
    size_t limit;  // 0 keeps the default
    size_t size;
    const char* error;  // null when it must parse
  } rows[] = {
      {0, 65536, nullptr},
      {0, 65537, "request text longer than 65536 bytes"},
      {20, 20, nullptr},
      {20, 21, "request text longer than 20 bytes"},
      {1 << 20, (1 << 20) + 1, "request text longer than 1048576 bytes"},
      {1 << 20, 65537, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.limit) + " " + std::to_string(row.size));
    // The default is set again for 0, because the limit of the row before would still hold.
    setMaxRequestTextBytes(row.limit ? row.limit : 65536);
    requester->messages.clear();
    PVStructurePtr pv = create(requestTextOfSize(row.size));
    if (!row.error) {
      EXPECT_NE(pv, nullptr);
      EXPECT_TRUE(requester->messages.empty());
      continue;
    }
    EXPECT_EQ(pv, nullptr);
    ASSERT_EQ(requester->messages.size(), 1u);
    EXPECT_EQ(requester->types[0], errorMessage);
    EXPECT_NE(requester->messages[0].find(row.error), std::string::npos) << requester->messages[0];
    EXPECT_LT(requester->messages[0].size(), 200u);
  }
  setMaxRequestTextBytes(65536);
  EXPECT_EQ(getCreateRequest()->createRequest(requestTextOfSize(65537), nullptr), nullptr);
}

// Every prefix of a rich text, and random texts over the request alphabet, either parse or
// are refused with exactly one message; the sanitizer builds catch any stray read.
TEST_F(CreateRequestTest, ArbitraryTextNeverCrashes) {
  const std::string rich = "record[process=true,queueSize=2]field(a.b[x=y],c)putField(d)";
  std::vector<std::string> texts;
  // n runs up to and including the full size, so both the empty and the whole text are tried.
  for (size_t n = 0; n <= rich.size(); ++n)
    texts.push_back(rich.substr(0, n));
  // The fixed seed gives the same 2000 texts on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  const char letters[] = "recordfield[](),=._ \t\0xyz";
  // sizeof also counts the closing zero byte; taking off 1 drops that one and keeps the zero
  // inside the literal as a letter to draw.
  const std::string alphabet(letters, sizeof letters - 1);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    size_t length = random() % 24;
    for (size_t j = 0; j < length; ++j)
      text += alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    requester->messages.clear();
    PVStructurePtr pv = create(text);
    EXPECT_EQ(requester->messages.size(), pv ? 0u : 1u) << text;
  }
}

}  // namespace
}  // namespace morvel
}  // namespace tarvic
