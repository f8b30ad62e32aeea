#include "load/reply_checks.hpp"

#include <fmt/format.h>

#include <bitset>
#include <charconv>

#include "client_wire/reply_fields.hpp"

namespace usbip_load {

namespace {

using client_wire::be_at;
using client_wire::device_record_size;
using client_wire::devlist_header_size;
using client_wire::direction_in;
using client_wire::op_header_size;

// Serves as the length asked for in the descriptor request and as the framing limit for replies,
// so that the two agree.
constexpr std::uint16_t largest_transfer = 64;
constexpr std::uint8_t hid_class = 3;

// What every completion of one of our IN transfers carries, whatever its data.
std::string check_submit_header(std::span<const std::uint8_t> reply, std::uint32_t seqnum, std::uint32_t ep) {
  // Guards the header read and the subtraction below, which is unsigned and would wrap for a
  // shorter reply.
  if (reply.size() < urb_header_size) return fmt::format("completion of {} bytes", reply.size());
  const auto header = client_wire::submit_reply_header(reply);
  if (header.command != client_wire::usbip_ret_submit)
    return fmt::format("command {} instead of USBIP_RET_SUBMIT", header.command);
  if (header.seqnum != seqnum) return fmt::format("seqnum {} answers {}", header.seqnum, seqnum);
  if (header.devid != client_wire::default_devid || header.direction != direction_in || header.ep != ep) {
    return "devid, direction or ep not copied from the request";
  }
  if (header.status != 0) return fmt::format("status {}", header.status);
  // A 56-byte reply has to announce 8, since the header takes 48.
  if (header.actual_length != reply.size() - urb_header_size) return "actual_length does not match the data";
  return {};
}

}  // namespace

std::string lab_bus_id(std::size_t index) {
  return fmt::format("0-0-{}", index);
}

Bytes interrupt_poll_request(std::uint32_t seqnum) {
  return client_wire::submit_request(seqnum, direction_in, 1, 8, {});
}

Bytes device_descriptor_request(std::uint32_t seqnum) {
  // 0x0100 asks for descriptor type 1, index 0; check_descriptor_reply expects that type in
  // data[1]. The length stands both in the transfer and in the setup bytes.
  return client_wire::submit_request(seqnum, direction_in, 0, largest_transfer,
                                     client_wire::setup_bytes(0x80, 0x06, 0x0100, 0, largest_transfer));
}

Framing frame_keyboard_list(std::span<const std::uint8_t> bytes) {
  return client_wire::frame_devlist_reply(bytes, 1);
}

Framing frame_lab_list(std::span<const std::uint8_t> bytes) {
  return client_wire::frame_devlist_reply(bytes, most_keyboards);
}

Framing frame_transfer_reply(std::span<const std::uint8_t> bytes) {
  return client_wire::frame_submit_reply(bytes, largest_transfer);
}

std::string check_devlist_reply(std::span<const std::uint8_t> reply, std::size_t keyboards) {
  if (reply.size() < devlist_header_size) return fmt::format("device list of {} bytes", reply.size());
  const auto header = client_wire::op_reply_header(reply);
  if (header.version != client_wire::protocol_version || header.code != client_wire::op_rep_devlist ||
      header.status != 0) {
    return "not a successful OP_REP_DEVLIST";
  }
  if (be_at<std::uint32_t>(reply, 8) != keyboards)
    return fmt::format("{} devices listed instead of {}", be_at<std::uint32_t>(reply, 8), keyboards);
  constexpr std::size_t listed_size = device_record_size + client_wire::interface_record_size;
  if (reply.size() != devlist_header_size + keyboards * listed_size) {
    return fmt::format("device list of {} bytes instead of {}", reply.size(),
                       devlist_header_size + keyboards * listed_size);
  }
  // A keyboard given back goes to the end of the list: every bus id once, in any order.
  std::bitset<most_keyboards> listed;
  for (std::size_t index = 0; index < keyboards; ++index) {
    const auto record = reply.subspan(devlist_header_size + index * listed_size);
    const std::string_view bus_id = client_wire::record_bus_id(record);
    std::size_t keyboard = 0;
    const bool lab_form = bus_id.starts_with("0-0-") &&
                          std::from_chars(bus_id.data() + 4, bus_id.data() + bus_id.size(), keyboard).ptr ==
                              bus_id.data() + bus_id.size();
    if (!lab_form || keyboard >= keyboards || listed[keyboard])
      return fmt::format("device {} is listed as {}", index, bus_id);
    listed[keyboard] = true;
    if (record[device_record_size] != hid_class) return fmt::format("the interface of {} is not HID", bus_id);
  }
  return {};
}

std::string check_import_reply(std::span<const std::uint8_t> reply, std::string_view bus_id) {
  if (reply.size() < op_header_size) return "not an OP_REP_IMPORT";
  const auto header = client_wire::op_reply_header(reply);
  if (header.version != client_wire::protocol_version || header.code != client_wire::op_rep_import)
    return "not an OP_REP_IMPORT";
  if (header.status != 0) return "the import was refused";
  if (reply.size() != op_header_size + device_record_size)
    return fmt::format("import reply of {} bytes", reply.size());
  if (client_wire::record_bus_id(reply.subspan(op_header_size)) != bus_id)
    return "the imported bus id is wrong";
  return {};
}

std::string check_poll_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum) {
  if (auto wrong = check_submit_header(reply, seqnum, 1); !wrong.empty()) return wrong;
  const std::size_t data = reply.size() - urb_header_size;
  // Framing lets up to 64 bytes through for either transfer, so the poll's own limit is applied
  // here.
  if (data != 0 && data != 8) return fmt::format("a poll answered with {} bytes", data);
  return {};
}

std::string check_unlink_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum) {
  if (reply.size() < urb_header_size) return fmt::format("unlink answer of {} bytes", reply.size());
  const auto header = client_wire::submit_reply_header(reply);
  if (header.command != client_wire::usbip_ret_unlink)
    return fmt::format("command {} instead of USBIP_RET_UNLINK", header.command);
  if (header.seqnum != seqnum) return fmt::format("seqnum {} answers the unlink {}", header.seqnum, seqnum);
  return {};
}

std::string check_descriptor_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum) {
  if (auto wrong = check_submit_header(reply, seqnum, 0); !wrong.empty()) return wrong;
  const auto data = reply.subspan(urb_header_size);
  // The size is tested first, so data[0] and data[1] exist when read; they hold the descriptor's
  // own length and its type.
  if (data.size() != device_descriptor_size || data[0] != device_descriptor_size || data[1] != 1) {
    return "not the 18-byte device descriptor";
  }
  return {};
}

}  // namespace usbip_load
