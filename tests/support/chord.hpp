#pragma once

// The program's chord, Left Alt with Grave Accent: the reports tests queue, the bytes a host
// receives for its press, and one cycle of the key loop for tests that cannot link the program.

#include <array>

#include "device_service/device/input_signal.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "support/hex.hpp"

namespace device_service::test_support {

inline constexpr KeyboardReport chord{.modifier_bits = 0x04, .key_usages = {0x35, 0, 0, 0, 0, 0}};

// What a poll answers when the chord's press is delivered.
inline const Bytes chord_bytes = "04 00 35 00 00 00 00 00"_hex;

// The press and the all-released report behind it, as the key loop queues them each cycle.
inline constexpr std::array<KeyboardReport, 2> chord_cycle{chord, KeyboardReport{}};

// As the key loop types: the cycle queued in one hold of the keyboard's lock, then the signal rung
// with the lock released.
inline void type_chord(LockedKeyboard& keyboard, InputSignal& input) {
  keyboard.lock().value()->queue_cycle(chord_cycle);
  input.ring();
}

}  // namespace device_service::test_support
