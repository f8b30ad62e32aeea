#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device_service/device/input_signal.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"

namespace tapwick {

inline constexpr std::chrono::seconds key_event_pause{5};

// A keyboard the loop types the chord on, and the signal that wakes the polls held on it.
struct ChordKeyboard {
  std::shared_ptr<device_service::LockedKeyboard> keyboard;
  std::shared_ptr<device_service::InputSignal> input;
};

// On each keyboard in turn: queues the chord and the all-released report behind it in one hold of
// the handler's lock, so a poll never sees the press without the release behind it, in place of
// any still waiting from earlier cycles; then, with the lock released, rings the keyboard's input
// signal. One line tells of the cycle, however many keyboards. Fails only when a lock is found
// broken.
[[nodiscard]] std::expected<void, std::string> simulate_key_event(std::span<const ChordKeyboard> keyboards,
                                                                  const device_service::KeyboardReport& chord);

// Types the chord on every keyboard at once and then again each pause after a cycle ends, for
// ever. A cycle that throws (out of memory) is skipped with a warning. Returns only when a cycle
// finds a lock broken, with why. `cycled`, if given, is called after each cycle that typed.
asio::awaitable<std::string> run_key_loop(std::vector<ChordKeyboard> keyboards,
                                          device_service::KeyboardReport chord,
                                          std::chrono::milliseconds pause = key_event_pause,
                                          std::function<void()> cycled = {});

}  // namespace tapwick
