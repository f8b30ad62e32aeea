// The keyboard's answer to an interrupt IN poll, through the device model as the service calls it.

#include <benchmark/benchmark.h>

#include <memory>

#include "console_log/log.hpp"
#include "device_service/device/control_requests.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "micro/allocation_counter.hpp"
#include "support/chord.hpp"

namespace {

using device_service::KeyboardInterfaceHandler;
using device_service::LockedKeyboard;

// The program's own keyboard, with its log at the default quiet level so "HID key down" and
// "HID key up" are filtered out as they are in a running program.
class ProgramKeyboard {
 public:
  ProgramKeyboard()
      : handler_(std::make_shared<LockedKeyboard>()),
        device_(*device_service::build_keyboard_device(handler_)),
        poll_endpoint_(*device_.find_endpoint(0x81)),
        previous_limit_(console_log::log_max_level.exchange(console_log::LevelLimit::Error)) {}
  ~ProgramKeyboard() { console_log::log_max_level.store(previous_limit_); }

  auto poll() const {
    return device_service::handle_interrupt_poll(state_, poll_endpoint_.endpoint, *poll_endpoint_.owner, 8,
                                                 {}, device_service::PollAsk::first);
  }

  void queue_report() { handler_->lock().value()->queue_report(device_service::test_support::chord); }

 private:
  std::shared_ptr<LockedKeyboard> handler_;
  device_service::VirtualDevice device_;
  device_service::EndpointMatch poll_endpoint_;
  device_service::AttachmentState state_{1};
  console_log::LevelLimit previous_limit_;
};

void BM_PollEmptyQueue(benchmark::State& state) {
  const ProgramKeyboard keyboard;
  const tapwick_bench::AllocationProbe allocations;
  for (auto _ : state) {
    auto answer = keyboard.poll();
    if (!answer.data || !answer.data->empty()) {
      state.SkipWithError("an empty queue was answered with data or an error");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  allocations.report(state);
}
BENCHMARK(BM_PollEmptyQueue);

// One iteration queues a report and polls twice: the report, then the key-up filler.
void BM_PollWithReports(benchmark::State& state) {
  ProgramKeyboard keyboard;
  const tapwick_bench::AllocationProbe allocations;
  for (auto _ : state) {
    keyboard.queue_report();
    auto report = keyboard.poll();
    auto filler = keyboard.poll();
    if (!report.data || report.data->size() != 8 || !filler.data ||
        filler.data->size() != KeyboardInterfaceHandler::key_up_filler_size) {
      state.SkipWithError("the report and its filler did not come back");
      break;
    }
    benchmark::DoNotOptimize(report);
    benchmark::DoNotOptimize(filler);
  }
  state.SetItemsProcessed(2 * state.iterations());
  allocations.report(state);
}
BENCHMARK(BM_PollWithReports);

}  // namespace
