/*
 * Reads reply fields at fixed offsets through be_at, which turns big-endian bytes into host
 * integers. None of the functions checks the length, so callers frame the reply first.
 */
#include "client_wire/reply_fields.hpp"

#include <algorithm>

#include "client_wire/byte_order.hpp"
#include "client_wire/layout.hpp"

namespace client_wire {

OpReplyHeader op_reply_header(std::span<const std::uint8_t> bytes) {
  return {.version = be_at<std::uint16_t>(bytes, 0),
          .code = be_at<std::uint16_t>(bytes, 2),
          .status = be_at<std::uint32_t>(bytes, 4)};
}

SubmitReplyHeader submit_reply_header(std::span<const std::uint8_t> bytes) {
  // Every field is four bytes wide, so field(6), the actual length, starts at byte 24.
  const auto field = [&](std::size_t index) { return be_at<std::uint32_t>(bytes, 4 * index); };
  return {.command = field(0),
          .seqnum = field(1),
          .devid = field(2),
          .direction = field(3),
          .ep = field(4),
          .status = static_cast<std::int32_t>(field(5)),
          .actual_length = field(6),
          .start_frame = field(7),
          .number_of_packets = field(8),
          .error_count = field(9)};
}

// The view points into `record` and is valid only as long as those bytes are.
std::string_view record_bus_id(std::span<const std::uint8_t> record) {
  const auto field = record.subspan(record_busid_offset, busid_size);
  const auto end = std::ranges::find(field, 0);
  return {reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(end - field.begin())};
}

}  // namespace client_wire
