// Objects made on lines of their own: no cache line holds bytes of two of them, and they
// behave as objects of std::make_shared do.
#include "tarvic/tarvicOwnLines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {

struct Counted : std::enable_shared_from_this<Counted> {
  explicit Counted(int* alive) : alive(alive) { ++*alive; }
  ~Counted() { --*alive; }
  int* alive;
  char payload[40] = {};
};

std::uintptr_t lineOf(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) / tarvic::kCacheLine;
}

TEST(TarvicOwnLines, ObjectsMadeOneAfterAnotherShareNoLine) {
  int alive = 0;
  std::vector<std::shared_ptr<Counted>> made;
  std::set<std::uintptr_t> lines;
  for (int i = 0; i < 64; ++i) {
    made.push_back(tarvic::makeSharedOnOwnLines<Counted>(&alive));
    const Counted* object = made.back().get();
    const std::uintptr_t first = lineOf(object);
    const std::uintptr_t last = lineOf(reinterpret_cast<const char*>(object) + sizeof *object - 1);
    for (std::uintptr_t line = first; line <= last; ++line)
      EXPECT_TRUE(lines.insert(line).second) << "object " << i << " shares a line";
  }
  EXPECT_EQ(alive, 64);
  made.clear();
  EXPECT_EQ(alive, 0);
}

TEST(TarvicOwnLines, SharedFromThisAndWeakReferencesWork) {
  int alive = 0;
  std::weak_ptr<Counted> watched;
  {
    std::shared_ptr<Counted> object = tarvic::makeSharedOnOwnLines<Counted>(&alive);
    EXPECT_EQ(object->shared_from_this(), object);
    watched = object->weak_from_this();
    EXPECT_EQ(watched.lock(), object);
  }
  // The object is gone; the block stays until the last weak reference lets go.
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
