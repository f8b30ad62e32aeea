#include "load/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace usbip_load {

namespace {

using device_service::get_be16;
using device_service::get_be32;
using device_service::put_be16;
using device_service::put_be32;

constexpr std::uint32_t devid = 0x00010002;  // bus 1, device 2, as a Linux client forms it
constexpr std::size_t devlist_header_size = 12;
constexpr std::size_t device_record_size = 312;
constexpr std::size_t busid_offset = 256;
constexpr std::size_t interface_count_offset = 311;
constexpr std::size_t hid_class = 3;

std::uint32_t be32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return get_be32(bytes.subspan(offset).first<4>());
}

std::uint16_t be16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return get_be16(bytes.subspan(offset).first<2>());
}

Bytes submit_in_request(std::uint32_t seqnum, std::uint32_t ep, std::uint32_t length,
                        std::array<std::uint8_t, 8> setup) {
  Bytes wire;
  wire.reserve(48);
  for (const std::uint32_t field : {1u, seqnum, devid, 1u, ep, 0u, length, 0u, 0u, 10u})
    put_be32(wire, field);
  wire.insert(wire.end(), setup.begin(), setup.end());
  return wire;
}

// The bus id field of a device record at `offset`: the text up to its first zero byte.
std::string_view bus_id_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  const auto field = bytes.subspan(offset, 32);
  const auto end = std::ranges::find(field, 0);
  return {reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(end - field.begin())};
}

// What every completion of one of our IN transfers carries, whatever its data.
std::string check_submit_header(std::span<const std::uint8_t> reply, std::uint32_t seqnum, std::uint32_t ep) {
  if (reply.size() < urb_reply_header_size) return fmt::format("completion of {} bytes", reply.size());
  if (be32_at(reply, 0) != 3) return fmt::format("command {} instead of USBIP_RET_SUBMIT", be32_at(reply, 0));
  if (be32_at(reply, 4) != seqnum) return fmt::format("seqnum {} answers {}", be32_at(reply, 4), seqnum);
  if (be32_at(reply, 8) != devid || be32_at(reply, 12) != 1 || be32_at(reply, 16) != ep) {
    return "devid, direction or ep not copied from the request";
  }
  if (be32_at(reply, 20) != 0) return fmt::format("status {}", be32_at(reply, 20));
  if (be32_at(reply, 24) != reply.size() - urb_reply_header_size)
    return "actual_length does not match the data";
  return {};
}

}  // namespace

Bytes devlist_request() {
  Bytes wire;
  put_be16(wire, 0x0111);
  put_be16(wire, 0x8005);
  put_be32(wire, 0);
  return wire;
}

Bytes import_request(std::string_view bus_id) {
  Bytes wire;
  put_be16(wire, 0x0111);
  put_be16(wire, 0x8003);
  put_be32(wire, 0);
  wire.insert(wire.end(), bus_id.begin(), bus_id.end());
  wire.resize(40, 0);
  return wire;
}

Bytes interrupt_poll_request(std::uint32_t seqnum) {
  return submit_in_request(seqnum, 1, 8, {});
}

Bytes device_descriptor_request(std::uint32_t seqnum) {
  return submit_in_request(seqnum, 0, 64, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00});
}

Bytes unlink_request(std::uint32_t seqnum, std::uint32_t unlink_seqnum) {
  Bytes wire;
  wire.reserve(48);
  for (const std::uint32_t field : {2u, seqnum, devid, 1u, 1u, unlink_seqnum}) put_be32(wire, field);
  wire.resize(48, 0);
  return wire;
}

Framing frame_unlink_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < urb_reply_header_size) return NeedMore{};
  return Complete{urb_reply_header_size};
}

Framing frame_devlist_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < devlist_header_size) return NeedMore{};
  const std::uint32_t count = be32_at(bytes, 8);
  if (count == 0) return Complete{devlist_header_size};
  if (count > 1) return Malformed{fmt::format("a list of {} devices", count)};
  if (bytes.size() < devlist_header_size + device_record_size) return NeedMore{};
  const std::size_t interfaces = bytes[devlist_header_size + interface_count_offset];
  return Complete{devlist_header_size + device_record_size + 4 * interfaces};
}

Framing frame_import_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return NeedMore{};
  return Complete{be32_at(bytes, 4) == 0 ? 8 + device_record_size : 8};
}

Framing frame_submit_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < urb_reply_header_size) return NeedMore{};
  const std::uint32_t actual_length = be32_at(bytes, 24);
  if (actual_length > 64)
    return Malformed{fmt::format("actual_length {} above the 64 asked for", actual_length)};
  return Complete{urb_reply_header_size + actual_length};
}

std::string check_devlist_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < devlist_header_size) return fmt::format("device list of {} bytes", reply.size());
  if (be16_at(reply, 0) != 0x0111 || be16_at(reply, 2) != 0x0005 || be32_at(reply, 4) != 0) {
    return "not a successful OP_REP_DEVLIST";
  }
  if (be32_at(reply, 8) != 1)
    return fmt::format("{} devices listed instead of the keyboard", be32_at(reply, 8));
  if (reply.size() != devlist_header_size + device_record_size + 4) {
    return fmt::format("device list of {} bytes instead of 328", reply.size());
  }
  if (bus_id_at(reply, devlist_header_size + busid_offset) != keyboard_bus_id)
    return "the keyboard's bus id is wrong";
  if (reply[devlist_header_size + device_record_size] != hid_class) return "the interface is not HID";
  return {};
}

std::string check_import_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < 8 || be16_at(reply, 0) != 0x0111 || be16_at(reply, 2) != 0x0003)
    return "not an OP_REP_IMPORT";
  if (be32_at(reply, 4) != 0) return "the import was refused";
  if (reply.size() != 8 + device_record_size) return fmt::format("import reply of {} bytes", reply.size());
  if (bus_id_at(reply, 8 + busid_offset) != keyboard_bus_id) return "the imported bus id is wrong";
  return {};
}

std::string check_poll_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum) {
  if (auto wrong = check_submit_header(reply, seqnum, 1); !wrong.empty()) return wrong;
  const std::size_t data = reply.size() - urb_reply_header_size;
  if (data != 0 && data != 8) return fmt::format("a poll answered with {} bytes", data);
  return {};
}

std::string check_unlink_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum) {
  if (be32_at(reply, 0) != 4) return fmt::format("command {} instead of USBIP_RET_UNLINK", be32_at(reply, 0));
  if (be32_at(reply, 4) != seqnum)
    return fmt::format("seqnum {} answers the unlink {}", be32_at(reply, 4), seqnum);
  return {};
}

std::string check_descriptor_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum) {
  if (auto wrong = check_submit_header(reply, seqnum, 0); !wrong.empty()) return wrong;
  const auto data = reply.subspan(urb_reply_header_size);
  if (data.size() != device_descriptor_size || data[0] != device_descriptor_size || data[1] != 1) {
    return "not the 18-byte device descriptor";
  }
  return {};
}

}  // namespace usbip_load
