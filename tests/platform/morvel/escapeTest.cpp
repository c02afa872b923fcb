/*
 * Pins down the text form escapeControl gives to control bytes, backslashes and an optional quote
 * character, first by a table and then against getText of a string field, so the two cannot drift
 * apart.
 */
#include "morvel/escape.h"

#include <gtest/gtest.h>

#include <string>

#include "morvel/pvData.h"

namespace {

using tarvic::morvel::escapeControl;

TEST(EscapeControl, EachByteClassHasOneForm) {
  struct Case {
    std::string text;
    char quote;
    std::string shown;
  };
  // A backslash in the input is doubled, so the four characters \x41 do not look like an escaped
  // byte. With quote '\0' no quote is escaped; otherwise only the given one is.
  const Case cases[] = {
      {"", '\0', ""},
      {"plain text", '\0', "plain text"},
      {"line\nbreak\ttab", '\0', "line\\nbreak\\ttab"},
      {"cr\r", '\0', "cr\\x0d"},
      {std::string("nul\0", 4), '\0', "nul\\x00"},
      {"\x01\x1f\x7f", '\0', "\\x01\\x1f\\x7f"},
      {"back\\slash", '\0', "back\\\\slash"},
      {"\\x41", '\0', "\\\\x41"},
      {"\xc3\xa9t\xc3\xa9 \xff", '\0', "\xc3\xa9t\xc3\xa9 \xff"},
      {"a \"word\"", '\0', "a \"word\""},
      {"a \"word\"", '"', "a \\\"word\\\""},
      {"it's", '\'', "it\\'s"},
      {"it's \"x\"", '"', "it's \\\"x\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escapeControl(c.text, c.quote), c.shown);
  }
}

TEST(EscapeControl, IsTheFormOfAStringInTheDump) {
  auto field = tarvic::morvel::getPVDataCreate()->createPVScalar(tarvic::morvel::pvString);
  const std::string text = "a\"b\\c\nd\te\x01\x7f";
  std::static_pointer_cast<tarvic::morvel::PVString>(field)->put(text);
  EXPECT_EQ(field->getText(), "\"" + escapeControl(text, '"') + "\"");
}

}  // namespace
