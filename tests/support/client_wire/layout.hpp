#pragma once

// Where the parts of a USB/IP reply end, and the codes a client reads back.

#include <cstddef>
#include <cstdint>

namespace client_wire {

inline constexpr std::size_t op_header_size = 8;  // version, code and status
inline constexpr std::size_t devlist_header_size = 12;
inline constexpr std::size_t device_record_size = 312;
inline constexpr std::size_t record_busid_offset = 256;
inline constexpr std::size_t busid_size = 32;
inline constexpr std::size_t record_interface_count_offset = 311;
inline constexpr std::size_t interface_record_size = 4;
inline constexpr std::size_t urb_header_size = 48;

inline constexpr std::uint16_t protocol_version = 0x0111;
inline constexpr std::uint16_t op_rep_devlist = 0x0005;
inline constexpr std::uint16_t op_rep_import = 0x0003;
inline constexpr std::uint32_t usbip_ret_submit = 3;
inline constexpr std::uint32_t usbip_ret_unlink = 4;

}  // namespace client_wire
