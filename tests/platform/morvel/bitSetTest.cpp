/*
 * Exercises BitSet through its public calls: setting, clearing and flipping bits, walking them in
 * order, printing, comparing and combining sets. The helper setBits turns a set into a list, so
 * that one comparison shows every wrong bit. Each test builds its own sets and shares no state.
 */
#include "morvel/bitSet.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace tarvic {
namespace morvel {
namespace {

// Collects the set bits by walking nextSetBit, as a monitor reads its change mask.
std::vector<int32_t> setBits(const BitSet& bits) {
  std::vector<int32_t> result;
  // nextSetBit includes the index it is given, so the search resumes at i + 1; from i it would
  // return the same bit without end.
  for (int32_t i = bits.nextSetBit(0); i >= 0; i = bits.nextSetBit(i + 1))
    result.push_back(i);
  return result;
}

TEST(BitSetTest, SetGetClearAcrossWordBoundaries) {
  BitSet bits;
  EXPECT_TRUE(bits.isEmpty());
  EXPECT_EQ(bits.nextSetBit(0), -1);
  for (uint32_t i : {0u, 63u, 64u, 127u, 1000u})
    bits.set(i);
  EXPECT_EQ(setBits(bits), (std::vector<int32_t>{0, 63, 64, 127, 1000}));
  EXPECT_EQ(bits.cardinality(), 5u);
  EXPECT_EQ(bits.length(), 1001u);
  EXPECT_TRUE(bits.get(64));
  EXPECT_FALSE(bits.get(65));
  EXPECT_FALSE(bits.get(4000000000u));
  EXPECT_EQ(bits.nextSetBit(65), 127);
  EXPECT_EQ(bits.nextSetBit(1001), -1);
  // 4000000000 is above 2147483647, the largest int32_t, yet the search must still answer -1.
  EXPECT_EQ(bits.nextSetBit(4000000000u), -1);

  bits.clear(64).clear(5000).flip(63).flip(2);
  EXPECT_EQ(setBits(bits), (std::vector<int32_t>{0, 2, 127, 1000}));
  bits.set(3, true).set(0, false);
  EXPECT_EQ(bits.toString(), "{2, 3, 127, 1000}");
  bits.clear();
  EXPECT_TRUE(bits.isEmpty());
  EXPECT_EQ(bits.cardinality(), 0u);
  EXPECT_EQ(bits.length(), 0u);
  EXPECT_EQ(bits.toString(), "{}");
}

TEST(BitSetTest, EqualityIgnoresReservedRoom) {
  BitSet a(1000), b;
  EXPECT_EQ(a, b);
  a.set(0).set(3).set(5);
  // Bit 700 is set and cleared so that b has held a bit far above its highest remaining one, 5.
  b.set(5).set(3).set(0).set(700).clear(700);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, a);
  b.set(6);
  EXPECT_NE(a, b);
  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "{0, 3, 5}");
}

TEST(BitSetTest, OrAndCombine) {
  BitSet changed, overrun;
  changed.set(1).set(70);
  overrun.set(1).set(2);
  BitSet both = changed;
  both &= overrun;
  EXPECT_EQ(both.toString(), "{1}");
  changed |= overrun;
  EXPECT_EQ(changed.toString(), "{1, 2, 70}");
  overrun &= BitSet();
  EXPECT_TRUE(overrun.isEmpty());
  EXPECT_EQ(BitSet::create()->cardinality(), 0u);
}

}  // namespace
}  // namespace morvel
}  // namespace tarvic
