#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "device_service/device/input_signal.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"

namespace tapwick {

inline constexpr std::chrono::seconds key_event_pause{5};

// Queues the chord and the all-released report behind it in one hold of the handler's lock, so a
// poll never sees the press without the release behind it, in place of any still waiting from
// earlier cycles; then, with the lock released, rings the keyboard's input signal. Fails only when
// the lock is found broken.
[[nodiscard]] std::expected<void, std::string> simulate_key_event(
    device_service::LockedKeyboard& keyboard, device_service::InputSignal& input,
    const device_service::KeyboardReport& chord);

// Types the chord at once and then again each pause after a cycle ends, for ever. A cycle that
// throws (out of memory) is skipped with a warning. Returns only when a cycle finds the lock
// broken, with why. `cycled`, if given, is called after each cycle that typed.
asio::awaitable<std::string> run_key_loop(std::shared_ptr<device_service::LockedKeyboard> keyboard,
                                          std::shared_ptr<device_service::InputSignal> input,
                                          device_service::KeyboardReport chord,
                                          std::chrono::milliseconds pause = key_event_pause,
                                          std::function<void()> cycled = {});

}  // namespace tapwick
