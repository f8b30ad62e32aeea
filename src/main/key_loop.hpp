#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/device/input_signal.hpp"
#include "device_service/device/interface_handler.hpp"

namespace tapwick {

inline constexpr std::chrono::seconds key_event_pause{5};

struct ChordReports {
  device_service::KeyboardReport press;
  device_service::KeyboardReport release;
};

// The press report takes the chord's modifier byte and its six key slots; the release report is
// all zero. A chord report that is not 8 bytes long has no such form.
[[nodiscard]] std::expected<ChordReports, std::string> chord_reports(std::span<const std::uint8_t> chord);

// Queues both reports in one hold of the handler's lock, so a poll never sees the press without
// the release behind it, in place of any still waiting from earlier cycles; then, with the lock
// released, rings the keyboard's input signal. Fails only when the lock is found broken.
[[nodiscard]] std::expected<void, std::string> simulate_key_event(device_service::SharedInterfaceHandler& keyboard,
                                                                  device_service::InputSignal& input,
                                                                  const ChordReports& reports);

// Types the chord at once and then every five seconds after each cycle ends, for ever. Returns
// only when a cycle fails, with why.
asio::awaitable<std::string> run_key_loop(device_service::SharedInterfaceHandler keyboard,
                                          std::shared_ptr<device_service::InputSignal> input, ChordReports reports);

}  // namespace tapwick
