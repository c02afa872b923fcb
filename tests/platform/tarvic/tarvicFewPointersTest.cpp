// FewPointers against a std::vector doing the same inserts and erases: same elements in the
// same order after every step, through the changes between one element in place and many in
// a vector, and nothing kept once erased.
#include "tarvic/tarvicFewPointers.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

typedef std::shared_ptr<int> Ptr;

std::vector<Ptr> contents(tarvic::FewPointers<int>& few) {
  return std::vector<Ptr>(few.begin(), few.end());
}

TEST(TarvicFewPointers, KeepsTheOrderOfAVectorThroughInsertsAndErases) {
  std::mt19937 random(7);
  tarvic::FewPointers<int> few;
  std::vector<Ptr> model;
  for (int step = 0; step < 2000; ++step) {
    // Mostly near one element, where the representation changes; sometimes up to five.
    const bool grow = model.empty() || (model.size() < 5 && random() % 2 == 0);
    const std::size_t at = random() % (model.size() + (grow ? 1 : 0));
    if (grow) {
      Ptr value = std::make_shared<int>(step);
      auto placed = few.insert(few.begin() + at, value);
      ASSERT_EQ(placed - few.begin(), static_cast<std::ptrdiff_t>(at));
      ASSERT_EQ(*placed, value);
      model.insert(model.begin() + at, value);
    } else {
      auto next = few.erase(few.begin() + at);
      ASSERT_EQ(next - few.begin(), static_cast<std::ptrdiff_t>(at)) << "step " << step;
      model.erase(model.begin() + at);
    }
    ASSERT_EQ(contents(few), model) << "step " << step;
    ASSERT_EQ(few.size(), model.size());
    ASSERT_EQ(few.empty(), model.empty());
  }
}

TEST(TarvicFewPointers, ErasedClearedAndSwappedElementsAreLetGo) {
  Ptr a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  tarvic::FewPointers<int> few;
  few.insert(few.end(), a);
  few.insert(few.begin(), b);
  EXPECT_EQ(contents(few), (std::vector<Ptr>{b, a}));
  few.erase(few.begin());
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_EQ(contents(few), std::vector<Ptr>{a});

  tarvic::FewPointers<int> other;
  other.swap(few);
  EXPECT_TRUE(few.empty());
  EXPECT_EQ(contents(other), std::vector<Ptr>{a});
  tarvic::FewPointers<int> moved(std::move(other));
  EXPECT_TRUE(other.empty());
  moved.clear();
  EXPECT_EQ(a.use_count(), 1);
}

TEST(TarvicFewPointers, ANullPointerIsNotKept) {
  tarvic::FewPointers<int> few;
  EXPECT_EQ(few.insert(few.begin(), Ptr()), few.end());
  EXPECT_TRUE(few.empty());
  Ptr a = std::make_shared<int>(1);
  few.insert(few.begin(), a);
  few.insert(few.begin(), Ptr());
  EXPECT_EQ(contents(few), std::vector<Ptr>{a});
}

}  // namespace
