#pragma once

#include <cstdint>

namespace device_service {

// A release as three numbers; descriptors carry it as one word, major high and minor low (a
// release meant as BCD, such as 2.0 for USB 2.0, is given its digits already: major 2, minor 0).
struct ReleaseNumber {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;

  [[nodiscard]] constexpr std::uint16_t descriptor_word() const noexcept {
    return static_cast<std::uint16_t>(major << 8 | minor);
  }

  friend bool operator==(const ReleaseNumber&, const ReleaseNumber&) = default;
};

}  // namespace device_service
