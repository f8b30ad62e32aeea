#pragma once

// The USB/IP messages the service reads and writes, as plain values. Integers on the wire are
// big-endian; the setup bytes and the bus id travel as raw bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "device_service/protocol/byte_order.hpp"
#include "device_service/protocol/device_record.hpp"

namespace device_service {

inline constexpr std::uint16_t usbip_version = 0x0111;
// Some clients send 0 in the version half of their OP_ requests; it is accepted like 0x0111.
inline constexpr std::uint16_t usbip_version_unset = 0x0000;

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

inline constexpr std::uint32_t status_success = 0;
// OP_REP_IMPORT's own status: a refused import. Not an errno.
inline constexpr std::uint32_t status_failure = 1;

// A completion's status is what a host copies into its URB: 0 or a negative errno. Any value that
// is not negative reads as success there, so a failure must be negative.
inline constexpr std::int32_t completion_stall = -32;     // -EPIPE: the device refused the transfer
inline constexpr std::int32_t completion_overflow = -75;  // -EOVERFLOW: more data than the buffer holds

// Neither 0 nor this value in number_of_packets means an isochronous transfer.
inline constexpr std::uint32_t no_isochronous_packets = 0xFFFFFFFF;
inline constexpr std::size_t iso_packet_descriptor_size = 16;

// An unauthenticated client names these sizes; anything above them ends its connection instead
// of making the server hold gigabytes. 1024 packets is also the Linux USB/IP code's own limit.
inline constexpr std::uint32_t max_out_transfer_length = 16 * 1024 * 1024;
inline constexpr std::uint32_t max_iso_packet_count = 1024;

inline constexpr std::size_t busid_size = 32;
inline constexpr std::size_t setup_size = 8;
// The fixed part of a submit or unlink message and of their replies: the header and the fields
// of the command behind it, setup bytes included.
inline constexpr std::size_t urb_header_size = 48;

// Starts every submit and unlink message and their replies.
struct UsbIpHeader {
  std::uint32_t command = 0;
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;  // endpoint number, without the direction bit

  friend bool operator==(const UsbIpHeader&, const UsbIpHeader&) = default;
};

struct OpReqDevlist {
  std::uint32_t status = 0;

  friend bool operator==(const OpReqDevlist&, const OpReqDevlist&) = default;
};

struct OpReqImport {
  std::uint32_t status = 0;
  std::array<std::uint8_t, busid_size> busid{};

  friend bool operator==(const OpReqImport&, const OpReqImport&) = default;
};

struct UsbIpCmdSubmit {
  UsbIpHeader header;
  std::uint32_t transfer_flags = 0;
  std::uint32_t transfer_buffer_length = 0;
  std::uint32_t start_frame = 0;
  std::uint32_t number_of_packets = 0;
  std::uint32_t interval = 0;
  std::array<std::uint8_t, setup_size> setup{};
  Bytes transfer_buffer{};        // the OUT data; empty for IN
  Bytes iso_packet_descriptor{};  // 16 bytes per isochronous packet

  friend bool operator==(const UsbIpCmdSubmit&, const UsbIpCmdSubmit&) = default;
};

struct UsbIpCmdUnlink {
  UsbIpHeader header;
  std::uint32_t unlink_seqnum = 0;

  friend bool operator==(const UsbIpCmdUnlink&, const UsbIpCmdUnlink&) = default;
};

using UsbIpRequest = std::variant<OpReqDevlist, OpReqImport, UsbIpCmdSubmit, UsbIpCmdUnlink>;

// device_count on the wire is the number of devices.
struct OpRepDevlist {
  std::uint32_t status = status_success;
  std::vector<DeviceRecord> devices;

  friend bool operator==(const OpRepDevlist&, const OpRepDevlist&) = default;
};

struct OpRepImport {
  std::uint32_t status = status_success;
  std::optional<DeviceRecord> device;  // present on success only

  friend bool operator==(const OpRepImport&, const OpRepImport&) = default;
};

// No isochronous descriptors are ever sent back, so the reply has no field for them.
struct UsbIpRetSubmit {
  UsbIpHeader header;
  std::int32_t status = 0;
  std::uint32_t actual_length = 0;
  std::uint32_t start_frame = 0;
  std::uint32_t number_of_packets = 0;
  std::uint32_t error_count = 0;
  Bytes transfer_buffer{};  // the IN data; empty for OUT and for failures

  friend bool operator==(const UsbIpRetSubmit&, const UsbIpRetSubmit&) = default;
};

struct UsbIpRetUnlink {
  UsbIpHeader header;
  std::uint32_t status = status_success;

  friend bool operator==(const UsbIpRetUnlink&, const UsbIpRetUnlink&) = default;
};

using UsbIpReply = std::variant<OpRepDevlist, OpRepImport, UsbIpRetSubmit, UsbIpRetUnlink>;

}  // namespace device_service
