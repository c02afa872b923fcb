// What the data library costs: copying and dumping structures, decoding structures and
// parsing request texts of growing size. Decoding and parsing report the time per field
// ("per_field"), which must stay flat from a thousand to a million fields.
#include <benchmark/benchmark.h>

#include <string>

#include "morvel/createRequest.h"
#include "morvel/pvData.h"
#include "morvel/serialize.h"

using namespace tarvic::morvel;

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

}  // namespace
