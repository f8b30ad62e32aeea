#pragma once

#include <array>
#include <cstdint>

namespace device_service {

// One boot-layout keyboard input report.
struct KeyboardReport {
  std::uint8_t modifier_bits = 0;  // bit n: modifier key with usage 0xE0 + n is down
  std::array<std::uint8_t, 6> key_usages{};

  // Modifier byte, the reserved 0x00, then the six key slots.
  [[nodiscard]] constexpr std::array<std::uint8_t, 8> wire_form() const noexcept {
    return {modifier_bits, 0x00,          key_usages[0], key_usages[1],
            key_usages[2], key_usages[3], key_usages[4], key_usages[5]};
  }

  friend bool operator==(const KeyboardReport&, const KeyboardReport&) = default;
};

}  // namespace device_service
