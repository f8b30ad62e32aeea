#pragma once

// The client's own byte-order helpers: every USB/IP integer is big-endian. Written apart from the
// server's, so that a slip in one is not repeated in the other.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace client_wire {

using Bytes = std::vector<std::uint8_t>;

inline void put_be16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void put_be32(Bytes& out, std::uint32_t value) {
  put_be16(out, static_cast<std::uint16_t>(value >> 16));
  put_be16(out, static_cast<std::uint16_t>(value));
}

// The caller has checked that the bytes reach that far.
[[nodiscard]] inline std::uint16_t be16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

[[nodiscard]] inline std::uint32_t be32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return std::uint32_t{be16_at(bytes, offset)} << 16 | be16_at(bytes, offset + 2);
}

}  // namespace client_wire
