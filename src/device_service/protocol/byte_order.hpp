#pragma once

// Byte-order helpers for wire data: USB/IP integers are big-endian, USB descriptor and setup
// fields little-endian. Writers append to a byte vector; readers take a span that holds the bytes.

#include <cstdint>
#include <span>
#include <vector>

namespace device_service {

using Bytes = std::vector<std::uint8_t>;

inline void put_u8(Bytes& out, std::uint8_t value) { out.push_back(value); }

inline void put_be16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void put_be32(Bytes& out, std::uint32_t value) {
  put_be16(out, static_cast<std::uint16_t>(value >> 16));
  put_be16(out, static_cast<std::uint16_t>(value));
}

inline void put_le16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

[[nodiscard]] inline std::uint16_t get_be16(std::span<const std::uint8_t, 2> bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

[[nodiscard]] inline std::uint32_t get_be32(std::span<const std::uint8_t, 4> bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
         std::uint32_t{bytes[3]};
}

[[nodiscard]] inline std::uint16_t get_le16(std::span<const std::uint8_t, 2> bytes) {
  return static_cast<std::uint16_t>(bytes[1] << 8 | bytes[0]);
}

}  // namespace device_service
