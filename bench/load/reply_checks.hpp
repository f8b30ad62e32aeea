#pragma once

// The load tool's side of USB/IP: the requests it sends and its own check of every reply. It
// shares no code with the server beyond the byte-order helpers, so it judges the server's bytes
// on its own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "device_service/protocol/byte_order.hpp"

namespace usbip_load {

using device_service::Bytes;

inline constexpr std::string_view keyboard_bus_id = "0-0-0";
inline constexpr std::size_t urb_reply_header_size = 48;
inline constexpr std::size_t device_descriptor_size = 18;

[[nodiscard]] Bytes devlist_request();
[[nodiscard]] Bytes import_request(std::string_view bus_id);
// An interrupt IN poll of endpoint 1 asking for 8 bytes.
[[nodiscard]] Bytes interrupt_poll_request(std::uint32_t seqnum);
// GET_DESCRIPTOR for the device descriptor on endpoint 0.
[[nodiscard]] Bytes device_descriptor_request(std::uint32_t seqnum);
// USBIP_CMD_UNLINK of the transfer `unlink_seqnum`.
[[nodiscard]] Bytes unlink_request(std::uint32_t seqnum, std::uint32_t unlink_seqnum);

// Whether the bytes received so far hold a whole reply: not yet, its size, or why they never will.
struct NeedMore {};
struct Complete {
  std::size_t size;
};
struct Malformed {
  std::string reason;
};
using Framing = std::variant<NeedMore, Complete, Malformed>;

// A device list of at most one device, framed by its device count and interface count.
[[nodiscard]] Framing frame_devlist_reply(std::span<const std::uint8_t> bytes);
// An import reply: 8 bytes when refused, 320 when it carries the device record.
[[nodiscard]] Framing frame_import_reply(std::span<const std::uint8_t> bytes);
// A USBIP_RET_SUBMIT, framed by its actual_length.
[[nodiscard]] Framing frame_submit_reply(std::span<const std::uint8_t> bytes);
// A USBIP_RET_UNLINK: 48 bytes.
[[nodiscard]] Framing frame_unlink_reply(std::span<const std::uint8_t> bytes);

// Each returns an empty text for a valid reply, else what is wrong with it.
// The list must announce exactly the keyboard: bus id "0-0-0", one HID interface.
[[nodiscard]] std::string check_devlist_reply(std::span<const std::uint8_t> reply);
// A successful import of the keyboard: 320 bytes, status 0, bus id "0-0-0".
[[nodiscard]] std::string check_import_reply(std::span<const std::uint8_t> reply);
// The completion of interrupt_poll_request(seqnum): nothing, or an 8-byte report (the key-up filler
// is one too).
[[nodiscard]] std::string check_poll_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum);
// The answer to unlink_request(seqnum, ...).
[[nodiscard]] std::string check_unlink_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum);
// The completion of device_descriptor_request(seqnum): the 18-byte device descriptor.
[[nodiscard]] std::string check_descriptor_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum);

}  // namespace usbip_load
