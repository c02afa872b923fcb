// What copying a value costs: every value that crosses between client and server is copied.
#include <benchmark/benchmark.h>

#include <string>

#include "morvel/pvData.h"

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

}  // namespace
