// What a host's keyboard layout costs: compiling it from xkb-data on its first use, finding it once
// kept, and the memory a compiled layout keeps for the life of the process.

#include <benchmark/benchmark.h>

#include <string>

#include "keys/layout_catalogue.hpp"
#include "keys/xkb_layout.hpp"
#include "micro/allocation_counter.hpp"

namespace {

const char* const layouts[] = {"de", "fr", "ch:fr", "us:intl", "ru"};

// The bytes a layout holds: the object, its table of characters and a name too long to be held in
// place, and the shared block it is kept in.
double kept_bytes(const keys::Layout& layout) {
  const std::string empty;
  const std::size_t name = layout.name().size() > empty.capacity() ? layout.name().capacity() + 1 : 0;
  return static_cast<double>(sizeof(keys::Layout) + 2 * sizeof(void*) + name +
                             layout.characters().size() * sizeof(keys::CharacterKeys));
}

void BM_CompileLayout(benchmark::State& state) {
  const char* name = layouts[state.range(0)];
  state.SetLabel(name);
  std::size_t characters = 0;
  double bytes = 0;
  for (auto _ : state) {
    auto layout = keys::compile_xkb_layout(name);
    if (!layout) {
      state.SkipWithError(layout.error().c_str());
      break;
    }
    characters = layout->characters().size();
    bytes = kept_bytes(*layout);
    benchmark::DoNotOptimize(layout);
  }
  state.counters["characters"] = static_cast<double>(characters);
  state.counters["bytes_kept"] = bytes;
}
BENCHMARK(BM_CompileLayout)->DenseRange(0, std::size(layouts) - 1)->Unit(benchmark::kMillisecond);

void BM_FindKeptLayout(benchmark::State& state) {
  const char* name = layouts[state.range(0)];
  state.SetLabel(name);
  if (!keys::find_layout(name)) {
    state.SkipWithError("the layout does not compile");
    return;
  }
  const tapwick_bench::AllocationProbe allocations;
  for (auto _ : state) {
    auto layout = keys::find_layout(name);
    benchmark::DoNotOptimize(layout);
  }
  allocations.report(state);
}
BENCHMARK(BM_FindKeptLayout)->DenseRange(0, std::size(layouts) - 1);

}  // namespace
