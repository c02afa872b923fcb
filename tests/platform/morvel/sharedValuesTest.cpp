// Copies share the storage of long strings and arrays: these tests check that no copy ever
// sees a later write of its source or the other way round, whatever the type and the way of
// writing, also with copies taken and written on several threads at once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "morvel/createRequest.h"
#include "morvel/pvData.h"

namespace tarvic {
namespace morvel {
namespace {

// At 300 characters this stands for the long strings whose storage copies share, while "b" and
// "short" in the sample cover short ones.
const std::string kLong(300, 'a');

// Builds the type anew on each call along with the values. Two samples therefore compare equal but
// do not have the same type object, which the deepCopyInto cases below rely on.
PVStructurePtr sample() {
  PVStructurePtr pv = StructureBuilder()
                          .add("text", pvString)
                          .addArray("doubles", pvDouble)
                          .addArray("bytes", pvByte)
                          .addArray("strings", pvString)
                          .addArray("flags", pvBoolean)
                          .addNested("inner")
                          .add("text", pvString)
                          .endNested()
                          .create();
  pv->getSubFieldT<PVString>("text")->put(kLong);
  pv->getSubFieldT<PVDoubleArray>("doubles")->replace(std::vector<double>(1000, 1.5));
  pv->getSubFieldT<PVByteArray>("bytes")->replace(std::vector<int8_t>(1000, 7));
  pv->getSubFieldT<PVStringArray>("strings")->replace({kLong, "b"});
  pv->getSubFieldT<PVBooleanArray>("flags")->replace({true, false, true});
  // Both levels have a field called "text"; the dotted path picks the nested one.
  pv->getSubFieldT<PVString>("inner.text")->put("short");
  return pv;
}

// One way of changing a sample. Each entry must leave a value that differs from what sample() puts
// there, or the test that applies it fails.
struct Write {
  const char* name;
  std::function<void(PVStructure&)> apply;
};

const std::vector<Write>& writes() {
  static const std::vector<Write> table = {
      {"string put long",
       [](PVStructure& pv) { pv.getSubFieldT<PVString>("text")->put("x" + kLong); }},
      {"string put short", [](PVStructure& pv) { pv.getSubFieldT<PVString>("text")->put("x"); }},
      {"string putFrom", [](PVStructure& pv) { pv.getSubFieldT<PVScalar>("text")->putFrom(42); }},
      {"string putText",
       [](PVStructure& pv) { pv.getSubFieldT<PVScalar>("text")->putText("\"changed\""); }},
      {"nested short string",
       [](PVStructure& pv) { pv.getSubFieldT<PVString>("inner.text")->put("other"); }},
      {"double replace",
       [](PVStructure& pv) { pv.getSubFieldT<PVDoubleArray>("doubles")->replace({2.5}); }},
      {"double replace same length",
       [](PVStructure& pv) {
         // Keeps the length at 1000 and changes only the values, so a write that reused the old
         // buffer in place would fit and would show up in the other structure.
         pv.getSubFieldT<PVDoubleArray>("doubles")->replace(std::vector<double>(1000, 9.0));
       }},
      {"double emptied",
       [](PVStructure& pv) { pv.getSubFieldT<PVDoubleArray>("doubles")->replace({}); }},
      {"byte putFrom",
       [](PVStructure& pv) {
         // Writes through the untyped array base, with int elements that have to be converted to
         // bytes.
         pv.getSubFieldT<PVArray>("bytes")->putFrom(std::vector<int>{1, 2});
       }},
      {"string array replace",
       [](PVStructure& pv) { pv.getSubFieldT<PVStringArray>("strings")->replace({"c"}); }},
      {"string array putFrom",
       [](PVStructure& pv) {
         // Here the double has to be converted to a string element.
         pv.getSubFieldT<PVArray>("strings")->putFrom(std::vector<double>{1.0});
       }},
      {"boolean putFrom",
       [](PVStructure& pv) { pv.getSubFieldT<PVArray>("flags")->putFrom(std::vector<int>{0}); }},
  };
  return table;
}

struct Copy {
  const char* name;
  std::function<PVStructurePtr(const PVStructurePtr&)> make;
};

// In "copy of a copy" the copy in the middle is gone when the lambda returns, so the result must
// keep shared storage alive without it.
const std::vector<Copy>& copies() {
  static const std::vector<Copy> table = {
      {"deepCopy", [](const PVStructurePtr& pv) { return deepCopy(pv); }},
      {"clone",
       [](const PVStructurePtr& pv) { return std::static_pointer_cast<PVStructure>(pv->clone()); }},
      {"copy of a copy", [](const PVStructurePtr& pv) { return deepCopy(deepCopy(pv)); }},
  };
  return table;
}

// Runs every way of copying against every way of writing, 3 times 12 pairs, and each pair in both
// directions: first the source is written, then the copy.
TEST(SharedValues, CopyAndSourceNeverSeeEachOthersLaterWrites) {
  for (const Copy& copy : copies()) {
    for (const Write& write : writes()) {
      SCOPED_TRACE(std::string(copy.name) + ", " + write.name);
      // The expected text comes from a sample of its own, which no write in this loop touches.
      const std::string original = sample()->toString();

      PVStructurePtr source = sample();
      PVStructurePtr copied = copy.make(source);
      // A copy that was wrong from the start must stop the test here, not pass for a leaked write
      // further down.
      ASSERT_TRUE(copied->equals(*source));
      write.apply(*source);
      // Without this check a write that left the value as it was would let the next line pass and
      // prove nothing.
      EXPECT_FALSE(source->equals(*copied)) << "the write changed nothing";
      EXPECT_EQ(copied->toString(), original);

      // The first pair has already been written, so the other direction starts from a new one.
      source = sample();
      copied = copy.make(source);
      write.apply(*copied);
      EXPECT_EQ(source->toString(), original);
    }
  }
}

TEST(SharedValues, ElementsReadBeforeACopysWriteStayValid) {
  PVStructurePtr source = sample();
  // This is a reference into the source's elements, not a copy of them. The deepCopy on the next
  // line may share that storage, and the reference must outlive both the copy's write and its end.
  const std::vector<double>& elements = source->getSubFieldT<PVDoubleArray>("doubles")->get();
  PVStructurePtr copied = deepCopy(source);
  copied->getSubFieldT<PVDoubleArray>("doubles")->replace({3.0});
  // Dropping the copy gives up its share of any common storage; the source's share must keep the
  // elements in place.
  copied.reset();
  ASSERT_EQ(elements.size(), 1000u);
  EXPECT_EQ(elements[999], 1.5);
}

TEST(SharedValues, CopiesTakenAndWrittenOnSeveralThreads) {
  PVStructurePtr source = sample();
  // These copies are made before any thread starts. Each thread then copies from its own given[t],
  // yet the long values behind all of them can be the same buffers.
  std::vector<PVStructurePtr> given;
  for (int t = 0; t < 8; ++t)
    given.push_back(deepCopy(source));
  std::vector<std::thread> threads;
  // One counter per thread, so the threads write different elements and need no lock; the main
  // thread reads them after joining.
  std::vector<int> faults(given.size(), 0);
  for (size_t t = 0; t < given.size(); ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays in place until the threads are joined.
    threads.emplace_back([&, t] {
      PVStructurePtr mine = given[t];
      for (int i = 0; i < 200; ++i) {
        PVStructurePtr copy = deepCopy(mine);
        // Checked before the replace below, while the copy should still hold the sample's 1000
        // elements.
        const std::vector<double>& values = copy->getSubFieldT<PVDoubleArray>("doubles")->get();
        if (values.size() != 1000 || values[500] != 1.5 ||
            copy->getSubFieldT<PVString>("text")->get() != kLong)
          ++faults[t];
        // Writing this thread's copy must not disturb the buffers the others read.
        copy->getSubFieldT<PVDoubleArray>("doubles")->replace(std::vector<double>(10, double(i)));
        // The text differs per thread, for example 100 times 'd' for thread 3, so a write that
        // leaked would not match kLong elsewhere.
        copy->getSubFieldT<PVString>("text")->put(std::string(100, char('a' + t)));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (size_t t = 0; t < faults.size(); ++t)
    EXPECT_EQ(faults[t], 0) << "thread " << t;
  // The source took no part in the threads' work, but its buffers were shared with theirs, so it
  // is compared with a new sample.
  EXPECT_TRUE(source->equals(*sample()));
}

// deepCopyInto refills a spare only when nothing but the caller holds it or any of its
// sub-fields; whatever it returns is a copy like deepCopy's, and a held spare never changes.
TEST(SharedValues, DeepCopyIntoRefillsOnlyASpareNobodyElseHolds) {
  struct Case {
    const char* name;
    // Makes the spare (from a first source) and keeps what the case holds of it in *held.
    std::function<PVStructurePtr(std::vector<std::shared_ptr<const PVField>>* held)> spare;
    // True if the result must be the spare object itself, false if it must be another object.
    bool refilled;
  };
  // Gives the spare texts that differ from the source's at both levels, so a refill that skipped a
  // field would fail the equality check.
  const auto spareOf = [](const PVStructurePtr& source) {
    PVStructurePtr spare = deepCopy(source);
    spare->getSubFieldT<PVString>("text")->put("spare");
    spare->getSubFieldT<PVString>("inner.text")->put("spare inner");
    return spare;
  };
  // Spares made from this one have the same type object as the source below, so in those cases
  // only the holders decide.
  const PVStructurePtr first = sample();
  const std::vector<Case> cases = {
      {"held by nobody", [&](auto*) { return spareOf(first); }, true},
      {"held elsewhere",
       [&](auto* held) {
         PVStructurePtr spare = spareOf(first);
         held->push_back(spare);
         return spare;
       },
       false},
      {"a sub-field held",
       [&](auto* held) {
         // Here held keeps just a child, not the structure, so looking at the holders of the
         // top-level pointer would not be enough.
         PVStructurePtr spare = spareOf(first);
         held->push_back(spare->getSubField("text"));
         return spare;
       },
       false},
      {"a nested sub-field held",
       [&](auto* held) {
         // The held field is one level further down, so the search for other holders has to go
         // into nested structures.
         PVStructurePtr spare = spareOf(first);
         held->push_back(spare->getSubField("inner.text"));
         return spare;
       },
       false},
      {"another type", [](auto*) { return StructureBuilder().add("text", pvString).create(); },
       false},
      {"the same fields under another type object", [&](auto*) { return spareOf(sample()); },
       false},
      {"a top-level name of its own",
       [&](auto*) {
         // The type object is the first one's, which leaves the name as the difference that must
         // prevent a refill.
         auto named = std::make_shared<PVStructure>(first->getStructure(), "named");
         return named;
       },
       false},
      {"none", [](auto*) { return PVStructurePtr(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const PVField>> held;
    PVStructurePtr spare = c.spare(&held);
    // Noted now because the pointer is moved away below; the address is only compared, not
    // followed.
    const PVField* spareAddress = spare.get();
    std::vector<std::string> heldBefore;
    for (const auto& field : held)
      heldBefore.push_back(field->toString());

    // The source has the first one's type, with values of its own.
    PVStructurePtr source = deepCopy(first);
    // Nested text and array length both differ from the spare's: the array shrinks from 1000
    // elements to 2, so a refill must take over sizes as well as values.
    source->getSubFieldT<PVString>("inner.text")->put("source inner");
    source->getSubFieldT<PVDoubleArray>("doubles")->replace({4.5, 5.5});
    // Moving gives up the test's own reference. If spare were passed as a copy, this variable
    // would count as another holder and the first case could not be refilled.
    PVStructurePtr copy = deepCopyInto(source, std::move(spare));
    ASSERT_TRUE(copy);
    // Works both ways: the addresses must match when a refill is expected and differ when it is
    // not.
    EXPECT_EQ(copy.get() == spareAddress, c.refilled);
    EXPECT_TRUE(copy->equals(*source));
    EXPECT_NE(copy, source);
    for (size_t i = 0; i < held.size(); ++i)
      EXPECT_EQ(held[i]->toString(), heldBefore[i]) << "a held spare changed";

    // A refilled copy shares nothing writable with its source either.
    const std::string copied = copy->toString();
    source->getSubFieldT<PVString>("text")->put("later");
    source->getSubFieldT<PVDoubleArray>("doubles")->replace({9.0});
    EXPECT_EQ(copy->toString(), copied);
    copy->getSubFieldT<PVString>("inner.text")->put("copy's own");
    EXPECT_EQ(source->getSubFieldT<PVString>("inner.text")->get(), "source inner");
  }
  // With no source the result is null, even though a usable spare is offered.
  EXPECT_FALSE(deepCopyInto(PVStructurePtr(), deepCopy(first)));
}

TEST(SharedRequest, OneReadOnlyStructurePerText) {
  const CreateRequest::shared_pointer& create = getCreateRequest();
  PVStructurePtr first = create->sharedRequest("record[process=true]field()", nullptr);
  ASSERT_TRUE(first);
  // Compares pointers, not contents: the same text must give the very same structure.
  EXPECT_EQ(create->sharedRequest("record[process=true]field()", nullptr), first);
  EXPECT_TRUE(create->isShared(first));
  // createRequest gives the caller a structure of its own, equal in content to the shared one but
  // not reported as shared.
  PVStructurePtr own = create->createRequest("record[process=true]field()", nullptr);
  EXPECT_FALSE(create->isShared(own));
  EXPECT_NE(own, first);
  EXPECT_TRUE(own->equals(*first));
  EXPECT_FALSE(create->isShared(PVStructurePtr()));
  // The bracket is left open, and text that cannot be parsed gives a null pointer.
  EXPECT_FALSE(create->sharedRequest("field(", nullptr));
}

}  // namespace
}  // namespace morvel
}  // namespace tarvic
