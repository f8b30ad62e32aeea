#pragma once

// What the load tool asks of the keyboard and its own check of every reply, on the client's wire
// code: it judges the server's bytes without the server's help.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client_wire/byte_order.hpp"
#include "client_wire/layout.hpp"
#include "client_wire/reply_framing.hpp"
#include "client_wire/requests.hpp"

namespace usbip_load {

using client_wire::Bytes;
using client_wire::Complete;
using client_wire::devlist_request;
using client_wire::frame_import_reply;
using client_wire::frame_unlink_reply;
using client_wire::Framing;
using client_wire::import_request;
using client_wire::Malformed;
using client_wire::unlink_request;
using client_wire::urb_header_size;

inline constexpr std::string_view keyboard_bus_id = "0-0-0";
inline constexpr std::size_t device_descriptor_size = 18;
// The most keyboards one server offers.
inline constexpr std::uint32_t most_keyboards = 1024;

// The bus id of keyboard `index` of a server that offers several: "0-0-0", "0-0-1", ...
[[nodiscard]] std::string lab_bus_id(std::size_t index);

// An interrupt IN poll of endpoint 1 asking for 8 bytes.
[[nodiscard]] Bytes interrupt_poll_request(std::uint32_t seqnum);
// GET_DESCRIPTOR for the device descriptor on endpoint 0, asking for 64 bytes.
[[nodiscard]] Bytes device_descriptor_request(std::uint32_t seqnum);

// A device list of at most one device.
[[nodiscard]] Framing frame_keyboard_list(std::span<const std::uint8_t> bytes);
// A device list of at most `most_keyboards` devices.
[[nodiscard]] Framing frame_lab_list(std::span<const std::uint8_t> bytes);
// The completion of one of the transfers above: at most the 64 bytes the larger asks for.
[[nodiscard]] Framing frame_transfer_reply(std::span<const std::uint8_t> bytes);

// Each returns an empty text for a valid reply, else what is wrong with it.
// The list must announce exactly `keyboards` keyboards, 0-0-0 to 0-0-(keyboards - 1) in any order,
// each with one HID interface.
[[nodiscard]] std::string check_devlist_reply(std::span<const std::uint8_t> reply, std::size_t keyboards = 1);
// A successful import of the keyboard: 320 bytes, status 0, the bus id asked for.
[[nodiscard]] std::string check_import_reply(std::span<const std::uint8_t> reply,
                                             std::string_view bus_id = keyboard_bus_id);
// The completion of interrupt_poll_request(seqnum): nothing, or an 8-byte report (the key-up filler
// is one too).
[[nodiscard]] std::string check_poll_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum);
// The answer to unlink_request(seqnum, ...).
[[nodiscard]] std::string check_unlink_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum);
// The completion of device_descriptor_request(seqnum): the 18-byte device descriptor.
[[nodiscard]] std::string check_descriptor_reply(std::span<const std::uint8_t> reply, std::uint32_t seqnum);

}  // namespace usbip_load
