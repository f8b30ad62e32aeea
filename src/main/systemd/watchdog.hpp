#pragma once

// systemd's watchdog: WATCHDOG=1 every half interval, but only while the program still works
// where it matters. The key loop must have cycled lately, and every worker thread must have run
// the small probe posted to it at the previous ping; a thread stuck in a handler stops the pings,
// and systemd ends and restarts the program once the interval passes without one.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "main/systemd/notify_socket.hpp"

namespace tapwick {

inline constexpr const char* watchdog_usec_variable = "WATCHDOG_USEC";
inline constexpr const char* watchdog_pid_variable = "WATCHDOG_PID";

// The interval WATCHDOG_USEC asks for, when it is meant for this process: WATCHDOG_PID unset or
// naming it. Nothing for a value that is not a positive whole number.
[[nodiscard]] std::optional<std::chrono::microseconds> watchdog_interval(std::optional<std::string_view> usec,
                                                                         std::optional<std::string_view> pid,
                                                                         long own_pid);

// Signs of life, written by the key loop and by the workers' probes.
class Liveness {
 public:
  explicit Liveness(std::size_t workers) : probes_answered_(workers) {}

  void key_loop_cycled() noexcept {
    key_loop_cycle_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  [[nodiscard]] std::chrono::steady_clock::time_point last_key_loop_cycle() const noexcept {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(key_loop_cycle_.load()));
  }

  // Worker `index` ran the probe of round `round`.
  void probe_answered(std::size_t index, std::uint64_t round) noexcept {
    probes_answered_[index].store(round);
  }

  // Whether every worker ran the probe of `round` or a later one.
  [[nodiscard]] bool probes_answered(std::uint64_t round) const noexcept;

 private:
  std::atomic<std::chrono::steady_clock::rep> key_loop_cycle_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::vector<std::atomic<std::uint64_t>> probes_answered_;
};

// Pings for ever, every half interval, while the key loop (where one runs: a key pause) cycled
// within its pause and half an interval, and every worker answered the previous round's probe. Runs on the main thread's
// context, so a main thread that hangs stops the pings too.
asio::awaitable<void> run_watchdog(std::shared_ptr<Liveness> liveness,
                                   std::vector<asio::any_io_executor> workers, Notify notify,
                                   std::chrono::microseconds interval,
                                   std::optional<std::chrono::milliseconds> key_pause);

}  // namespace tapwick
