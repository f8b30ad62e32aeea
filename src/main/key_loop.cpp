#include "main/key_loop.hpp"

#include <algorithm>
#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "console_log/log.hpp"

namespace tapwick {

using device_service::KeyboardInterfaceHandler;
using device_service::KeyboardReport;

std::expected<ChordReports, std::string> chord_reports(std::span<const std::uint8_t> chord) {
  constexpr std::size_t report_size = 8;
  if (chord.size() != report_size) {
    return std::unexpected(fmt::format("the chord report has {} bytes, not {}", chord.size(), report_size));
  }
  ChordReports reports;
  reports.press.modifier_bits = chord[0];
  std::ranges::copy(chord.subspan(2), reports.press.key_usages.begin());
  return reports;
}

std::expected<void, std::string> simulate_key_event(device_service::SharedInterfaceHandler& keyboard,
                                                    device_service::InputSignal& input,
                                                    const ChordReports& reports) {
  {
    auto handler = keyboard->lock();
    if (!handler) return std::unexpected(std::string("the keyboard handler's lock was found broken"));
    auto* concrete = handler->as_concrete<KeyboardInterfaceHandler>();
    if (concrete == nullptr) return {};
    // Only the latest cycle waits: a host that attaches late gets one chord, not a backlog.
    const std::array<KeyboardReport, 2> cycle{reports.press, reports.release};
    concrete->queue_cycle(cycle);
    console_log::log_info("tapwick", "Simulate a key event");
  }
  input.ring();
  return {};
}

asio::awaitable<std::string> run_key_loop(device_service::SharedInterfaceHandler keyboard,
                                          std::shared_ptr<device_service::InputSignal> input, ChordReports reports) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto cycle = simulate_key_event(keyboard, *input, reports); !cycle) co_return cycle.error();
    timer.expires_after(key_event_pause);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tapwick
