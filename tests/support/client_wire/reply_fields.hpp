#pragma once

// The fields of a whole reply that tests and the load tool look at, read from its bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace client_wire {

// What starts OP_REP_DEVLIST and OP_REP_IMPORT.
struct OpReplyHeader {
  std::uint16_t version = 0, code = 0;
  std::uint32_t status = 0;
};

// The 48 bytes that start a USBIP_RET_SUBMIT: the header every URB message starts with, then the
// completion's own fields.
struct SubmitReplyHeader {
  std::uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
  std::int32_t status = 0;  // 0 or a negative errno
  std::uint32_t actual_length = 0, start_frame = 0, number_of_packets = 0, error_count = 0;
};

// Each needs the whole header or record in `bytes`.
[[nodiscard]] OpReplyHeader op_reply_header(std::span<const std::uint8_t> bytes);
[[nodiscard]] SubmitReplyHeader submit_reply_header(std::span<const std::uint8_t> bytes);
// The bus id of a device record: its text up to the first zero byte, or all 32 bytes.
[[nodiscard]] std::string_view record_bus_id(std::span<const std::uint8_t> record);

}  // namespace client_wire
