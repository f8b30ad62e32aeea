// Parsing the request a polling host sends most: an interrupt IN USBIP_CMD_SUBMIT.

#include <benchmark/benchmark.h>

#include <variant>

#include "client_wire/requests.hpp"
#include "device_service/protocol/request_parser.hpp"
#include "micro/allocation_counter.hpp"

namespace {

// Each pass parses the same whole request, as the loop never advances past the consumed bytes.
void BM_ParseInterruptPoll(benchmark::State& state) {
  const client_wire::Bytes wire =
      client_wire::submit_request(0x1234, client_wire::direction_in, 1, 8, client_wire::SetupBytes{});
  // Created after the wire bytes are built, so their allocations stay out of the count.
  const tapwick_bench::AllocationProbe allocations;
  for (auto _ : state) {
    auto result = device_service::parse_request(wire);
    // A refused or incomplete request is also an ordinary result, and would otherwise be timed as
    // a parse.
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
