#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>

namespace device_service {

// The setup stage of a control transfer; its 8 bytes hold 16-bit fields little-endian.
struct SetupPacket {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;

  [[nodiscard]] static SetupPacket parse(std::span<const std::uint8_t, 8> bytes) noexcept;

  friend bool operator==(const SetupPacket&, const SetupPacket&) = default;
};

}  // namespace device_service

// "{}" or "{:d}" renders the numbers in decimal, "{:x}" in lower-case hexadecimal:
// "SetupPacket { request_type: 80, request: 6, value: 100, index: 0, length: 40 }".
template <>
struct fmt::formatter<device_service::SetupPacket> {
  bool hexadecimal = false;

  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == 'x' || *it == 'd')) {
      hexadecimal = *it == 'x';
      ++it;
    }
    if (it != ctx.end() && *it != '}') ctx.on_error("invalid format for SetupPacket");
    return it;
  }

  template <typename FormatContext>
  auto format(const device_service::SetupPacket& setup, FormatContext& ctx) const {
    if (hexadecimal) {
      return fmt::format_to(ctx.out(),
                            "SetupPacket {{ request_type: {:x}, request: {:x}, value: {:x}, index: {:x}, "
                            "length: {:x} }}",
                            setup.request_type, setup.request, setup.value, setup.index, setup.length);
    }
    return fmt::format_to(ctx.out(),
                          "SetupPacket {{ request_type: {}, request: {}, value: {}, index: {}, length: {} }}",
                          setup.request_type, setup.request, setup.value, setup.index, setup.length);
  }
};
