#pragma once

#include <cstdint>

namespace device_service {

// A release as three numbers; descriptors carry it as a BCD word of major and minor.
struct ReleaseNumber {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t revision = 0;  // never rendered

  [[nodiscard]] constexpr std::uint16_t bcd() const noexcept {
    return static_cast<std::uint16_t>(major << 8 | minor);
  }

  friend bool operator==(const ReleaseNumber&, const ReleaseNumber&) = default;
};

}  // namespace device_service
