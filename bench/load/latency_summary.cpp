/*
 * Sorts one run's samples and reads the median and two tail percentiles from them, in
 * microseconds.
 */
#include "load/latency_summary.hpp"

#include <algorithm>
#include <cmath>

namespace usbip_load {

namespace {

// Needs a non-empty ascending vector: five samples at 0.50 give rank ceil(2.5) = 3, hence index 2.
double percentile_us(const std::vector<std::uint32_t>& sorted, double fraction) {
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1] / 1000.0;
}

}  // namespace

LatencySummary summarise_latencies(std::vector<std::uint32_t> samples_ns) {
  if (samples_ns.empty()) return {};
  std::ranges::sort(samples_ns);
  return {percentile_us(samples_ns, 0.50), percentile_us(samples_ns, 0.99), percentile_us(samples_ns, 0.999)};
}

}  // namespace usbip_load
