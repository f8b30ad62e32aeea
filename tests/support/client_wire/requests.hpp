#pragma once

// The four requests a USB/IP client sends, byte by byte.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "client_wire/byte_order.hpp"

namespace client_wire {

inline constexpr std::uint32_t direction_out = 0;
inline constexpr std::uint32_t direction_in = 1;

// Bus 1, device 2, as a Linux client forms it: not zero, so an echoed field is told from a zeroed one.
inline constexpr std::uint32_t default_devid = 0x00010002;

using SetupBytes = std::array<std::uint8_t, 8>;

// The 8 setup bytes of a control request; the three 16-bit fields are little-endian.
[[nodiscard]] SetupBytes setup_bytes(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index, std::uint16_t length);

[[nodiscard]] Bytes devlist_request();
// The bus id is sent as given: up to 32 bytes, zero bytes after it.
[[nodiscard]] Bytes import_request(std::span<const std::uint8_t> busid);
[[nodiscard]] Bytes import_request(std::string_view bus_id);
// OUT data is sent only for direction OUT; number_of_packets is 0.
[[nodiscard]] Bytes submit_request(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep,
                                   std::uint32_t transfer_buffer_length, const SetupBytes& setup,
                                   std::span<const std::uint8_t> out_data = {},
                                   std::uint32_t devid = default_devid);
// Unlinks an interrupt IN transfer: direction IN, endpoint 1.
[[nodiscard]] Bytes unlink_request(std::uint32_t seqnum, std::uint32_t unlink_seqnum,
                                   std::uint32_t devid = default_devid);

}  // namespace client_wire
