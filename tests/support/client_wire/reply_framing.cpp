/*
 * Works out a reply's length from the bytes at hand without consuming them. A caller reads up to
 * the size in NeedMore and asks again until it gets Complete or Malformed; each call starts over
 * from the first byte and keeps no state.
 */
#include "client_wire/reply_framing.hpp"

#include <fmt/format.h>

#include "client_wire/byte_order.hpp"
#include "client_wire/layout.hpp"

namespace client_wire {

Framing frame_devlist_reply(std::span<const std::uint8_t> bytes, std::uint32_t most_devices) {
  if (bytes.size() < devlist_header_size) return NeedMore{devlist_header_size};
  const std::uint32_t count = be_at<std::uint32_t>(bytes, 8);
  // The count is checked before the walk, so an absurd one is refused from the header alone.
  if (count > most_devices) return Malformed{fmt::format("a list of {} devices", count)};
  std::size_t size = devlist_header_size;
  for (std::uint32_t device = 0; device < count; ++device) {
    // bNumInterfaces ends the record and tells how many interface records follow it.
    if (bytes.size() < size + device_record_size) return NeedMore{size + device_record_size};
    size += device_record_size + interface_record_size * bytes[size + record_interface_count_offset];
  }
  return Complete{size};
}

Framing frame_import_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < op_header_size) return NeedMore{op_header_size};
  // Only status 0 is followed by a device record; any other status ends the reply after 8 bytes.
  const bool imported = be_at<std::uint32_t>(bytes, 4) == 0;
  return Complete{imported ? op_header_size + device_record_size : op_header_size};
}

Framing frame_submit_reply(std::span<const std::uint8_t> bytes, std::uint32_t most_data) {
  if (bytes.size() < urb_header_size) return NeedMore{urb_header_size};
  const std::uint32_t actual_length = be_at<std::uint32_t>(bytes, 24);
  // The length is unsigned, so a negative one sent by the server reads as a huge value and is
  // refused here too.
  if (actual_length > most_data)
    return Malformed{fmt::format("actual_length {} above the {} asked for", actual_length, most_data)};
  return Complete{urb_header_size + actual_length};
}

Framing frame_unlink_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < urb_header_size) return NeedMore{urb_header_size};
  return Complete{urb_header_size};
}

}  // namespace client_wire
