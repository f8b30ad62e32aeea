#include "main/key_loop.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <thread>

#include "console_log/log.hpp"
#include "device_service/log_targets.hpp"

namespace tapwick {

using device_service::KeyboardReport;

std::expected<void, std::string> simulate_key_event(device_service::LockedKeyboard& keyboard,
                                                    device_service::InputSignal& input,
                                                    const KeyboardReport& chord) {
  {
    auto handler = keyboard.lock();
    if (!handler) return std::unexpected(std::string("the keyboard handler's lock was found broken"));
    // Only the latest cycle waits: a host that attaches late gets one chord, not a backlog.
    const std::array<KeyboardReport, 2> cycle{chord, KeyboardReport{}};
    (*handler)->queue_cycle(cycle);
  }
  console_log::log_info(device_service::program_log_target, "Simulate a key event");
  input.ring();
  return {};
}

asio::awaitable<std::string> run_key_loop(std::shared_ptr<device_service::LockedKeyboard> keyboard,
                                          std::shared_ptr<device_service::InputSignal> input,
                                          KeyboardReport chord, std::chrono::milliseconds pause,
                                          std::function<void()> cycled) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    try {
      if (auto cycle = simulate_key_event(*keyboard, *input, chord); !cycle) co_return cycle.error();
      if (cycled) cycled();
    } catch (const std::exception& error) {
      // Out of memory, most likely: the queue is as it was, and the next cycle types again.
      console_log::log_warn(device_service::program_log_target, "Skipped a key event: {}", error.what());
    }
    try {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    } catch (const std::exception&) {
      // No memory to start the wait with: the main thread runs nothing but this loop, so it can
      // sleep the pause out instead of ending the program or typing without a pause.
      std::this_thread::sleep_for(pause);
    }
  }
}

}  // namespace tapwick
