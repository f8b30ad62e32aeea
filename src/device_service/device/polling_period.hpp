#pragma once

#include <chrono>
#include <cstdint>

namespace device_service {

// How often a host asks an interrupt endpoint again while the device has nothing to say: what it
// derives from bInterval and the device's USB/IP speed (1 low, 2 full, 3 high, 4 wireless,
// 5 super, 6 super plus). From high speed on, 2^(bInterval-1) microframes of 125 us, bInterval
// 1 to 16; below it, bInterval milliseconds.
[[nodiscard]] std::chrono::microseconds polling_period(std::uint32_t speed, std::uint8_t interval);

}  // namespace device_service
