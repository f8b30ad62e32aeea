#include "device_service/device/polling_period.hpp"

#include <bit>

namespace device_service {

namespace {

constexpr std::uint32_t speed_high = 3;
constexpr std::chrono::microseconds microframe{125};

}  // namespace

std::chrono::microseconds polling_period(std::uint32_t speed, std::uint8_t interval) {
  if (speed >= speed_high) {
    // Out of range, bInterval is taken as a full-speed value in milliseconds, rounded down to a
    // power of two microframes (0 gives 8 ms), as hosts repair such descriptors.
    unsigned exponent = interval;
    if (interval < 1 || interval > 16) {
      exponent = static_cast<unsigned>(std::bit_width(interval * 8u));
      if (exponent == 0) exponent = 7;
    }
    return microframe * (1u << (exponent - 1));
  }
  // Full and low speed: a bInterval of 0 is outside the range, and hosts poll such an endpoint
  // every 32 ms.
  return std::chrono::milliseconds(interval == 0 ? 32 : interval);
}

}  // namespace device_service
