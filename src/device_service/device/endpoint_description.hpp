#pragma once

#include <fmt/format.h>

#include <cstdint>

namespace device_service {

// One endpoint of a device, copied by value. `attributes` holds the transfer type alone.
struct EndpointDescription {
  std::uint8_t address = 0;  // bit 7 set for IN, bits 0-3 the endpoint number
  std::uint8_t attributes = 0;
  std::uint16_t max_packet_size = 0;
  std::uint8_t interval = 0;

  [[nodiscard]] constexpr bool is_in() const noexcept { return (address & 0x80) != 0; }
  [[nodiscard]] constexpr std::uint8_t number() const noexcept { return address & 0x7F; }
  [[nodiscard]] constexpr bool is_control() const noexcept { return attributes == 0; }
  [[nodiscard]] constexpr bool is_interrupt() const noexcept { return (attributes & 3) == 3; }

  friend bool operator==(const EndpointDescription&, const EndpointDescription&) = default;
};

}  // namespace device_service

// "EndpointSpec { address: 81, attributes: 03, max_packet_size: 08, interval: 0a }": the trace
// line's own text, which users' filters match, whatever the type is called here.
template <>
struct fmt::formatter<device_service::EndpointDescription> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

  template <typename FormatContext>
  auto format(const device_service::EndpointDescription& endpoint, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(),
                          "EndpointSpec {{ address: {:02x}, attributes: {:02x}, max_packet_size: {:02x}, "
                          "interval: {:02x} }}",
                          endpoint.address, endpoint.attributes, endpoint.max_packet_size, endpoint.interval);
  }
};
