#pragma once

// Every operator new in the benchmark program is counted, so a benchmark can show what its
// operation allocates.

#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

namespace tapwick_bench {

using tapwick::testing::allocation_count;

// Counts the allocations between its creation and report(), per iteration of the benchmark.
class AllocationProbe {
 public:
  AllocationProbe() : start_(allocation_count()) {}

  void report(benchmark::State& state) const {
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocation_count() - start_),
                                                       benchmark::Counter::kAvgIterations);
  }

 private:
  long start_;
};

}  // namespace tapwick_bench
