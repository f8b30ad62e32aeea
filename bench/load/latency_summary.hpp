#pragma once

// Round-trip times of one run, summed up as percentiles.

#include <chrono>
#include <cstdint>
#include <vector>

namespace usbip_load {

struct LatencySummary {
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;
};

// The nearest-rank percentiles of the samples (nanoseconds); all zero for no samples.
[[nodiscard]] LatencySummary summarise_latencies(std::vector<std::uint32_t> samples_ns);

}  // namespace usbip_load
