// Encoding the completion of a poll into the buffer a connection keeps between replies.

#include <benchmark/benchmark.h>

#include "device_service/protocol/reply_builders.hpp"
#include "device_service/protocol/reply_encoder.hpp"
#include "micro/allocation_counter.hpp"

namespace {

using device_service::Bytes;
using device_service::UsbIpHeader;

// Argument: the number of report bytes the completion carries (0 for an empty poll).
void BM_EncodePollCompletion(benchmark::State& state) {
  const UsbIpHeader header{.command = 1, .seqnum = 0x1234, .devid = 0x00010002, .direction = 1, .ep = 1};
  const auto data_size = static_cast<std::size_t>(state.range(0));
  const device_service::UsbIpReply reply =
      device_service::submit_reply_success(header, 8, Bytes(data_size, 0));
  Bytes encoded;
  device_service::encode_reply(reply, encoded);
  const tapwick_bench::AllocationProbe allocations;
  for (auto _ : state) {
    device_service::encode_reply(reply, encoded);
    benchmark::DoNotOptimize(encoded.data());
    benchmark::ClobberMemory();
  }
  allocations.report(state);
}
BENCHMARK(BM_EncodePollCompletion)->Arg(0)->Arg(8);

}  // namespace
