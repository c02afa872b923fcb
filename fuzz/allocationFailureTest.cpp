// Allocation failure at every step of decoding and parsing: this test binary replaces the
// global operator new so that, on the test's own thread, the Nth allocation throws
// std::bad_alloc. Each input is run with N = 1, 2, ... until it gets through without reaching
// the Nth allocation. Every run must end in a clean refusal (std::bad_alloc or the decoder's
// documented error) or a success, never a crash or another exception, and must free every
// allocation it made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dravsh/dravshHost.h"
#include "morvel/createRequest.h"
#include "morvel/pvData.h"
#include "morvel/serialize.h"
#include "netWire.h"

namespace {

// Every block carries a header saying whether it was counted, so that operator delete can
// keep the count of live counted blocks whichever thread frees it.
constexpr size_t headerSize = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;
constexpr uint32_t countedMark = 0x636f756e;
constexpr uint32_t plainMark = 0x706c6169;

// Trivially initialised, so usable by allocations made before main().
thread_local bool tracking = false;
thread_local long allocations = 0;
thread_local long failAt = 0;
thread_local bool failed = false;
std::atomic<long> liveCounted{0};

void* allocate(size_t size, bool mayThrow) {
  bool counted = tracking;
  if (counted && failAt > 0 && ++allocations == failAt) {
    failed = true;
    if (mayThrow)
      throw std::bad_alloc();
    return nullptr;
  }
  void* block = std::malloc(size + headerSize);
  if (block == nullptr) {
    if (mayThrow)
      throw std::bad_alloc();
    return nullptr;
  }
  *static_cast<uint32_t*>(block) = counted ? countedMark : plainMark;
  if (counted)
    liveCounted.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(block) + headerSize;
}

void release(void* pointer) {
  if (pointer == nullptr)
    return;
  void* block = static_cast<char*>(pointer) - headerSize;
  if (*static_cast<uint32_t*>(block) == countedMark)
    liveCounted.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(size_t size) {
  return allocate(size, true);
}
void* operator new[](size_t size) {
  return allocate(size, true);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, false);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, false);
}
void operator delete(void* pointer) noexcept {
  release(pointer);
}
void operator delete[](void* pointer) noexcept {
  release(pointer);
}
void operator delete(void* pointer, size_t) noexcept {
  release(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
  release(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  release(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  release(pointer);
}

namespace tarvic {
namespace morvel {
namespace {

enum class Outcome { success, refused, outOfMemory, otherException };

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::success:
      return "success";
    case Outcome::refused:
      return "refused";
    case Outcome::outOfMemory:
      return "out of memory";
    case Outcome::otherException:
      break;
  }
  return "another exception";
}

// One step to run; returns true for a success, false for a refusal the code reports without
// an exception; throws what the code throws.
typedef std::function<bool()> Step;

Outcome runOnce(const Step& step) {
  try {
    return step() ? Outcome::success : Outcome::refused;
  } catch (const std::bad_alloc&) {
    return Outcome::outOfMemory;
  } catch (const std::runtime_error&) {
    return Outcome::refused;
  } catch (...) {
    return Outcome::otherException;
  }
}

// Runs step with the Nth allocation failing, for every N, and checks each run.
// Returns the number of allocations the step makes when none fails.
long failEveryAllocation(const Step& step) {
  // The first run, not counted, also builds the process-wide singletons it needs.
  const Outcome expected = runOnce(step);
  EXPECT_NE(expected, Outcome::otherException);
  EXPECT_NE(expected, Outcome::outOfMemory);
  const long limit = 100000;
  for (long n = 1; n < limit; ++n) {
    const long liveBefore = liveCounted.load();
    allocations = 0;
    failAt = n;
    failed = false;
    tracking = true;
    const Outcome outcome = runOnce(step);
    tracking = false;
    failAt = 0;
    const long leaked = liveCounted.load() - liveBefore;
    if (!failed) {
      std::printf("%ld allocations, each failed once: %s\n", n - 1, outcomeName(expected));
      EXPECT_EQ(outcome, expected) << "with no allocation failing: " << outcomeName(outcome);
      EXPECT_EQ(leaked, 0) << "blocks left after a run without failure";
      return n - 1;
    }
    EXPECT_TRUE(outcome == Outcome::outOfMemory || outcome == Outcome::refused)
        << "allocation " << n << " failing gave " << outcomeName(outcome);
    EXPECT_EQ(leaked, 0) << "blocks left when allocation " << n << " failed";
    if (::testing::Test::HasFailure())
      return -1;
  }
  ADD_FAILURE() << "still allocating after " << limit << " allocations";
  return -1;
}

class QuietRequester : public Requester {
 public:
  std::string getRequesterName() override { return "allocationFailureTest"; }
  void message(const std::string&, MessageType) override {}
};

PVStructurePtr makeRich(int extraFields = 0) {
  StructureBuilder builder("rich_t");
  for (int i = 0; i < extraFields; ++i)
    builder.add("extra_field_" + std::to_string(i), pvInt);
  for (int t = pvBoolean; t <= pvString; ++t) {
    ScalarType type = static_cast<ScalarType>(t);
    builder.add(std::string("s_") + getScalarTypeName(type), type);
    builder.addArray(std::string("a_") + getScalarTypeName(type), type);
  }
  PVStructurePtr pv = builder.addNested("inner", "inner_t")
                          .add("text", pvString)
                          .addNested("empty")
                          .endNested()
                          .endNested()
                          .create();
  pv->getSubFieldT<PVString>("s_string")->put("a string long enough to be on the heap");
  pv->getSubFieldT<PVStringArray>("a_string")->replace({"", "two", "three"});
  pv->getSubFieldT<PVLongArray>("a_long")->replace({1, -1, 1LL << 62});
  pv->getSubFieldT<PVString>("inner.text")->put("inside");
  return pv;
}

TEST(AllocationFailureTest, RequestTexts) {
  const char* const texts[] = {
      "",
      "record[process=true]field()",
      "field(value,alarm.severity,timeStamp[algorithm=onChange,causeMonitor=false])",
      "record[a=1,b=2]putField(x.y.z)getField(x.y[w=1],q)field(a)field(b)",
      "field(a.b.c.d.e.f.g.h)record[queueSize=10]",
      "record[a=1,a=2]",
      "field(value",
      "nonsense(x)",
  };
  // Short texts are parsed once and then copied from what the parser keeps; a long one is
  // parsed every time, so its parsing meets every failure too.
  std::vector<std::string> requests(std::begin(texts), std::end(texts));
  std::string longText = "record[queueSize=100]field(";
  for (int i = 0; longText.size() <= 1100; ++i)
    longText += "timeStamp.field" + std::to_string(i) + "[algorithm=onChange],";
  requests.push_back(longText + "value)");
  auto requester = std::make_shared<QuietRequester>();
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    long steps = failEveryAllocation(
        [&] { return getCreateRequest()->createRequest(request, requester) != nullptr; });
    EXPECT_GE(steps, 0);
  }
}

TEST(AllocationFailureTest, StructuresFieldsStatusesAndBitSets) {
  // Structure types are read once and then shared while their bytes recur, up to a size: a
  // large type is read every time, so that reading it meets every failure too.
  const std::vector<uint8_t> rich = serializeToBytes(makeRich());
  const std::vector<uint8_t> large = serializeToBytes(makeRich(300));
  std::vector<uint8_t> truncated(rich.begin(), rich.begin() + rich.size() / 2);
  SerializeBuffer field;
  serializeField(field, makeRich()->getStructure());
  SerializeBuffer status;
  serializeStatus(status, Status::error("a message of some length, on the heap"));
  SerializeBuffer bits;
  serializeBitSet(bits, BitSet().set(3).set(200).set(4000));

  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"structure", [&] { return deserializeFromBytes(rich) != nullptr; }},
      {"structure of a large type", [&] { return deserializeFromBytes(large) != nullptr; }},
      {"truncated structure", [&] { return deserializeFromBytes(truncated) != nullptr; }},
      {"introspection",
       [&] {
         DeserializeBuffer in(field.getBytes());
         return deserializeField(in) != nullptr;
       }},
      {"status",
       [&] {
         DeserializeBuffer in(status.getBytes());
         return !deserializeStatus(in).isOK();
       }},
      {"bit set",
       [&] {
         DeserializeBuffer in(bits.getBytes());
         return deserializeBitSet(in).cardinality() == 3;
       }},
      {"encode", [&] { return !serializeToBytes(makeRich()).empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(failEveryAllocation(c.step), 0);
  }
}

TEST(AllocationFailureTest, NetworkFramesAndDatagrams) {
  using namespace tarvic::lantra;
  Message request(Message::request);
  request.from = 7;
  request.channelId = 1;
  request.requestId = 2;
  request.name = "a channel name past the short string size";
  request.data = makeRich();
  const std::vector<uint8_t> frame = wire::encodeMessage(3, request, SIZE_MAX);
  wire::ListReplyFrame list;
  list.names = {"sum", "echo", "a name long enough to be allocated"};
  const std::vector<uint8_t> listFrame = wire::encodeListReply(list, SIZE_MAX);
  wire::SearchDatagram search;
  search.name = "a searched name long enough to be allocated";
  const std::vector<uint8_t> datagram = wire::encodeSearchDatagram(search);
  const wire::Limits limits;
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    size_t cut;
  } cases[] = {{"message frame", &frame, 0},
               {"message frame cut short", &frame, frame.size() / 2},
               {"list reply frame", &listFrame, 0},
               {"search datagram", &datagram, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& bytes = *c.bytes;
    const size_t size = c.cut > 0 ? c.cut : bytes.size();
    EXPECT_GE(failEveryAllocation([&] {
                if (&bytes == &datagram)
                  return !wire::decodeSearchDatagram(bytes.data(), size, limits).name.empty();
                std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + size);
                // A frame cut short announces its own size, so that its body is what fails.
                for (int i = 0; c.cut > 0 && i < 4; ++i)
                  copy[i] = static_cast<uint8_t>(size >> (8 * i));
                return wire::decodeFrame(copy.data(), copy.size(), limits).kind != wire::heartbeat;
              }),
              0);
  }
}

TEST(AllocationFailureTest, ShellLinesAndArguments) {
  static const dravshArg count = {"count", dravshArgInt};
  static const dravshArg seconds = {"seconds", dravshArgDouble};
  static const dravshArg name = {"name", dravshArgString};
  static const dravshArg rest = {"args", dravshArgArgv};
  static const dravshArg* const args[] = {&count, &seconds, &name, &rest};
  static const dravshFuncDef def = {"command", 4, args};
  const char* const lines[] = {
      "command 0x10 2.5 'a name with blanks' \"quoted \\\"word\\\"\" rest # comment",
      "command -7 1e3 plain",
      "command notanumber 1 x",
      "command 1 2 \"unterminated",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::string text = line;
    EXPECT_GE(failEveryAllocation([&] {
                std::vector<std::string> words;
                std::string error;
                if (!dravshSplitLine(text, &words, &error))
                  return false;
                dravshArgs converted;
                return converted.convert(def, words, &error);
              }),
              0);
  }
}

}  // namespace
}  // namespace morvel
}  // namespace tarvic
