#pragma once

// Which Linux key code the host's kernel gives each key the keyboard can send: a HID keyboard
// usage becomes the key code its HID input layer maps it to. XKB's keycodes are these plus 8.

#include <cstdint>

namespace keys {

inline constexpr std::uint8_t first_key_usage = 0x04;
inline constexpr std::uint8_t last_key_usage = 0x65;

// The Linux key code of a usage from 0x04 to 0x65; 0 (KEY_RESERVED) for any other usage.
[[nodiscard]] std::uint16_t linux_key_code(std::uint8_t usage) noexcept;

}  // namespace keys
