// Parsing the request a polling host sends most: an interrupt IN USBIP_CMD_SUBMIT.

#include <benchmark/benchmark.h>

#include <variant>

#include "device_service/protocol/byte_order.hpp"
#include "device_service/protocol/request_parser.hpp"
#include "micro/allocation_counter.hpp"

namespace {

using device_service::Bytes;

Bytes interrupt_poll_bytes() {
  Bytes wire;
  for (const std::uint32_t field : {1u, 0x1234u, 0x00010002u, 1u, 1u, 0u, 8u, 0u, 0u, 10u}) {
    device_service::put_be32(wire, field);
  }
  wire.resize(wire.size() + 8, 0);  // setup bytes, unused off endpoint 0
  return wire;
}

void BM_ParseInterruptPoll(benchmark::State& state) {
  const Bytes wire = interrupt_poll_bytes();
  const tapwick_bench::AllocationProbe allocations;
  for (auto _ : state) {
    auto result = device_service::parse_request(wire);
    if (!std::holds_alternative<device_service::ParsedRequest>(result)) {
      state.SkipWithError("the poll did not parse");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  allocations.report(state);
}
BENCHMARK(BM_ParseInterruptPoll);

}  // namespace
