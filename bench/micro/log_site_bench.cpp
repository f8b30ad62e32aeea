// What a log site costs: filtered out (the Trace lines on the transfer path in a running program),
// and one line that passes, formatted and written by the installed console logger.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "console_log/console_output.hpp"
#include "console_log/log.hpp"
#include "console_log/logging_setup.hpp"
#include "micro/allocation_counter.hpp"

namespace {

using console_log::LevelLimit;

// Sets the limit for one benchmark and puts the previous one back.
class LimitForBenchmark {
 public:
  explicit LimitForBenchmark(LevelLimit limit) : previous_(console_log::log_max_level.exchange(limit)) {}
  ~LimitForBenchmark() { console_log::log_max_level.store(previous_); }

 private:
  LevelLimit previous_;
};

// The first call installs the console logger with the filter "info", writing to /dev/null; the
// descriptor stays open for the life of the process, as standard error would.
void install_logger_once() {
  static const bool installed = [] {
    static const std::unique_ptr<console_log::ConsoleOutput> output =
        console_log::open_console_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const auto environment = [](const char* name) -> std::optional<std::string> {
      if (std::string(name) == console_log::filter_variable) return "info";
      if (std::string(name) == console_log::style_variable) return "never";
      return std::nullopt;
    };
    return console_log::install_console_logger(environment, *output, std::chrono::system_clock::now);
  }();
  benchmark::DoNotOptimize(installed);
}

void BM_LogSiteFilteredOut(benchmark::State& state) {
  const LimitForBenchmark limit(LevelLimit::Info);
  const std::array<std::uint8_t, 8> setup{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};
  const tapwick_bench::AllocationProbe allocations;
  for (auto _ : state) {
    console_log::log_trace("device_service", "->Setup [{:02x}]", fmt::join(setup, ", "));
    benchmark::ClobberMemory();
  }
  allocations.report(state);
}
BENCHMARK(BM_LogSiteFilteredOut);

void BM_LogLineFormattedAndWritten(benchmark::State& state) {
  install_logger_once();
  const LimitForBenchmark limit(LevelLimit::Info);
  const tapwick_bench::AllocationProbe allocations;
  for (auto _ : state) {
    console_log::log_info("device_service", "Got connection from Ok({}:{})", "192.0.2.15", 50712);
  }
  allocations.report(state);
}
BENCHMARK(BM_LogLineFormattedAndWritten);

}  // namespace
