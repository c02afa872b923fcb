// The directory's key segments: any name makes exactly one segment, and comes back whole.
#include <gtest/gtest.h>

#include "directoryKeys.h"

namespace tarvic {
namespace lantra {
namespace {

struct EscapeCase {
  std::string name, segment;
};

TEST(DirectoryKeys, EscapesOnlyWhatWouldSplitOrHideASegment) {
  const EscapeCase cases[] = {
      {"plain", "plain"},
      {"a/b", "a%2Fb"},
      {"100%", "100%25"},
      {"%2F", "%252F"},  // an escape written by a user is not taken for one
      {"with space", "with space"},
      {"tab\there", "tab%09here"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"del\x7f", "del%7F"},
      {"\xc3\xbc", "\xc3\xbc"},  // bytes above 0x7F stay as they are
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(escapeKeySegment(c.name), c.segment);
    std::string back;
    ASSERT_TRUE(unescapeKeySegment(c.segment, &back));
    EXPECT_EQ(back, c.name);
  }
}

TEST(DirectoryKeys, EveryByteRoundTripsInOneSegment) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte)
    all += static_cast<char>(byte);
  std::string segment = escapeKeySegment(all);
  for (char c : segment) {
    EXPECT_NE(c, '/');
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
  }
  std::string back;
  ASSERT_TRUE(unescapeKeySegment(segment, &back));
  EXPECT_EQ(back, all);
}

TEST(DirectoryKeys, RefusesBrokenEscapes) {
  for (const char* segment : {"%", "%2", "a%G0", "%0g", "end%4"}) {
    std::string back = "unchanged";
    EXPECT_FALSE(unescapeKeySegment(segment, &back)) << segment;
    EXPECT_EQ(back, "unchanged");
  }
}

TEST(DirectoryKeys, HostPortAndRangeEnd) {
  EXPECT_EQ(hostPortText("192.0.2.1", 7311), "192.0.2.1:7311");
  EXPECT_EQ(hostPortText("::1", 7311), "[::1]:7311");
  EXPECT_EQ(prefixRangeEnd("/vendral/names/"), "/vendral/names0");
  EXPECT_EQ(prefixRangeEnd(std::string("a\xff\xff")), "b");
  EXPECT_EQ(prefixRangeEnd(std::string("\xff")), "");
}

}  // namespace
}  // namespace lantra
}  // namespace tarvic
