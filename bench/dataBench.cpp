// What the data library costs: copying and dumping structures, decoding structures and
// parsing request texts of growing size. Decoding and parsing report the time per field
// ("per_field"), which must stay flat from a thousand to a million fields.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "morvel/createRequest.h"
#include "morvel/pvData.h"
#include "morvel/serialize.h"

using namespace tarvic::morvel;

// Every allocation of the process is counted, so that a benchmark can report what one
// operation allocates.
namespace {
std::atomic<size_t> allocatedBytes{0};
std::atomic<size_t> allocations{0};
std::atomic<size_t> heldBytes{0};
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
// free() is the right partner of the malloc() below; the compiler sees only new and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// What the heap really spends on a block: its usable size and malloc's 8-byte header.
size_t heapCost(void* p) {
  return p ? malloc_usable_size(p) + 8 : 0;
}

void* operator new(size_t size) {
  allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) {
    heldBytes.fetch_add(heapCost(p), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  heldBytes.fetch_sub(heapCost(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  heldBytes.fetch_sub(heapCost(p), std::memory_order_relaxed);
  std::free(p);
}

namespace {

PVStructurePtr makeStructure(int fields) {
  StructureBuilder builder;
  for (int i = 0; i < fields; ++i)
    builder.add("f" + std::to_string(i), pvDouble);
  builder.addArray("samples", pvDouble);
  PVStructurePtr pv = builder.create();
  pv->getSubFieldT<PVDoubleArray>("samples")->replace(std::vector<double>(1000, 1.5));
  return pv;
}

void perField(benchmark::State& state, int64_t fields) {
  state.counters["per_field"] = benchmark::Counter(
      static_cast<double>(fields),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void deepCopyStructure(benchmark::State& state) {
  PVStructurePtr pv = makeStructure(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(deepCopy(pv));
}
BENCHMARK(deepCopyStructure)->Arg(1)->Arg(16)->Arg(256);

void dumpStructure(benchmark::State& state) {
  PVStructurePtr pv = makeStructure(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(pv->toString());
}
BENCHMARK(dumpStructure)->Arg(16);

// Decoding a structure of flat fields, introspection and values.
void decodeStructure(benchmark::State& state) {
  const std::vector<uint8_t> bytes =
      serializeToBytes(makeStructure(static_cast<int>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(deserializeFromBytes(bytes));
  perField(state, state.range(0));
}
BENCHMARK(decodeStructure)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);

// The reference for decoding: the same bytes read into plain vectors of names and numbers,
// the least any decoder does.
void decodeReference(benchmark::State& state) {
  const std::vector<uint8_t> bytes =
      serializeToBytes(makeStructure(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    DeserializeBuffer in(bytes);
    in.getUInt8();
    in.getUInt8();
    in.getString();
    size_t count = in.getSize(5);
    std::vector<std::string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      names.push_back(in.getString());
      in.getUInt8();
      in.getUInt8();
    }
    std::vector<double> values;
    values.reserve(count);
    for (size_t i = 0; i + 1 < count; ++i)
      values.push_back(in.getDouble());
    benchmark::DoNotOptimize(names);
    benchmark::DoNotOptimize(values);
  }
  perField(state, state.range(0));
}
BENCHMARK(decodeReference)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);

// Parsing "field(f0,f1,...)": the text limit is raised for the large texts.
void parseRequest(benchmark::State& state) {
  std::string text = "field(";
  for (int64_t i = 0; i < state.range(0); ++i)
    text += (i ? ",f" : "f") + std::to_string(i);
  text += ")";
  const size_t savedLimit = getMaxRequestTextBytes();
  setMaxRequestTextBytes(text.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(getCreateRequest()->createRequest(text, nullptr));
  setMaxRequestTextBytes(savedLimit);
  perField(state, state.range(0));
}
BENCHMARK(parseRequest)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

// The bytes and allocations one call of make() costs, reported beside its time, and the heap
// memory its result keeps ("held").
template <typename Make>
void countAllocations(benchmark::State& state, Make make) {
  size_t bytes = 0, count = 0;
  for (auto _ : state) {
    size_t bytesBefore = allocatedBytes.load(), countBefore = allocations.load();
    auto made = make();
    bytes = allocatedBytes.load() - bytesBefore;
    count = allocations.load() - countBefore;
    benchmark::DoNotOptimize(made);
  }
  // What one result keeps on the heap while it lives.
  const size_t heldBefore = heldBytes.load();
  {
    auto made = make();
    state.counters["held"] = static_cast<double>(heldBytes.load() - heldBefore);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["allocations"] = static_cast<double>(count);
}

// The default request structure of an RPC client, made from its text and copied.
const char defaultRequest[] = "record[process=true]field()";

void createDefaultRequest(benchmark::State& state) {
  countAllocations(state,
                   [] { return getCreateRequest()->createRequest(defaultRequest, nullptr); });
}
BENCHMARK(createDefaultRequest);

void copyDefaultRequest(benchmark::State& state) {
  PVStructurePtr request = getCreateRequest()->createRequest(defaultRequest, nullptr);
  countAllocations(state, [&request] { return deepCopy(request); });
}
BENCHMARK(copyDefaultRequest);

// A service argument of a few named scalars, as a client sends it, and its copy.
PVStructurePtr makeArgument() {
  return StructureBuilder("argument_t")
      .add("firstOperand", pvDouble)
      .add("secondOperand", pvDouble)
      .add("operationName", pvString)
      .create();
}

void copyArgument(benchmark::State& state) {
  PVStructurePtr argument = makeArgument();
  countAllocations(state, [&argument] { return deepCopy(argument); });
}
BENCHMARK(copyArgument);

// Decoding that argument as it arrives again and again: its type is read once.
void decodeArgument(benchmark::State& state) {
  const std::vector<uint8_t> bytes = serializeToBytes(makeArgument());
  countAllocations(state, [&bytes] { return deserializeFromBytes(bytes); });
}
BENCHMARK(decodeArgument);

// Prints, after the usual table, how the time per field grows from the smallest to the
// largest size, and decoding against its reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("per_field");
      if (it != run.counters.end())
        perField_[run.benchmark_name()] = it->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto value = [this](const std::string& name) {
      auto it = perField_.find(name);
      return it == perField_.end() ? 0.0 : it->second;
    };
    for (const char* name : {"decodeStructure", "decodeReference", "parseRequest"}) {
      double small = value(std::string(name) + "/1000");
      double large = value(std::string(name) + "/1000000");
      if (small > 0 && large > 0)
        std::printf("%s: time per field at 1,000,000 fields / at 1,000 fields = %.2f\n", name,
                    large / small);
    }
    for (const char* size : {"1000", "1000000"}) {
      double decode = value(std::string("decodeStructure/") + size);
      double reference = value(std::string("decodeReference/") + size);
      if (decode > 0 && reference > 0)
        std::printf("decodeStructure / decodeReference at %s fields = %.2f\n", size,
                    decode / reference);
    }
  }

 private:
  std::map<std::string, double> perField_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
