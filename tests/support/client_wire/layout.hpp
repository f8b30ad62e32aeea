#pragma once

// Codes and sizes of the USB/IP messages a client sends and reads.

#include <cstddef>
#include <cstdint>

namespace client_wire {

inline constexpr std::uint16_t protocol_version = 0x0111;
inline constexpr std::uint16_t op_req_devlist = 0x8005;
inline constexpr std::uint16_t op_rep_devlist = 0x0005;
inline constexpr std::uint16_t op_req_import = 0x8003;
inline constexpr std::uint16_t op_rep_import = 0x0003;
inline constexpr std::uint32_t usbip_cmd_submit = 1;
inline constexpr std::uint32_t usbip_cmd_unlink = 2;
inline constexpr std::uint32_t usbip_ret_submit = 3;
inline constexpr std::uint32_t usbip_ret_unlink = 4;

inline constexpr std::uint32_t direction_out = 0;
inline constexpr std::uint32_t direction_in = 1;

// version, code and status: the start of every OP_ message.
inline constexpr std::size_t op_header_size = 8;
inline constexpr std::size_t devlist_header_size = 12;
inline constexpr std::size_t busid_size = 32;
inline constexpr std::size_t device_record_size = 312;
inline constexpr std::size_t record_busid_offset = 256;
inline constexpr std::size_t record_interface_count_offset = 311;
inline constexpr std::size_t interface_record_size = 4;
inline constexpr std::size_t urb_header_size = 48;

}  // namespace client_wire
