/*
 * Decodes the front of a byte span into a whole request, a call for more bytes, or a refusal.
 * parse_request checks the version half, then the code half, and hands the full span to the parser
 * for that code, so offsets count from the first byte of the message. No state is kept between
 * calls: the caller comes back with a longer span and decoding starts again from byte 0. The
 * submit and unlink parsers look for values to refuse before they ask for missing bytes.
 */
#include "device_service/protocol/request_parser.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace device_service {

namespace {

constexpr std::size_t op_devlist_size = 8;
constexpr std::size_t op_import_size = 8 + busid_size;

// Offsets within a submit or unlink message.
constexpr std::size_t direction_offset = 12;
constexpr std::size_t transfer_buffer_length_offset = 24;
constexpr std::size_t number_of_packets_offset = 32;
constexpr std::size_t setup_offset = 40;

// The caller must know that offset + 4 bytes are there, through has_field or a size check; subspan
// and first do not check it.
std::uint32_t be32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return get_be32(bytes.subspan(offset).first<4>());
}

// True once the whole 4-byte field is in: the length at offset 24 needs 28 bytes.
bool has_field(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return bytes.size() >= offset + 4;
}

bool accepted_version(std::uint16_t version) {
  return version == usbip_version || version == usbip_version_unset;
}

// The command is the code alone: the version half in front of it is not part of it.
UsbIpHeader read_header(std::span<const std::uint8_t> bytes, std::uint32_t command) {
  return UsbIpHeader{.command = command,
                     .seqnum = be32_at(bytes, 4),
                     .devid = be32_at(bytes, 8),
                     .direction = be32_at(bytes, direction_offset),
                     .ep = be32_at(bytes, 16)};
}

// Refuses each field as soon as its bytes are in, so a hostile value ends the connection before
// the client sends (or the server waits for) anything behind it.
std::optional<IoError> refused_direction(std::span<const std::uint8_t> bytes) {
  // No error here means only "not refused so far"; the check runs again when more bytes are in.
  if (!has_field(bytes, direction_offset)) return std::nullopt;
  const std::uint32_t direction = be32_at(bytes, direction_offset);
  if (direction == direction_out || direction == direction_in) return std::nullopt;
  return IoError::other(fmt::format("Unknown direction: 0x{:02X}", direction));
}

// Two values stand for a transfer without isochronous packets: 0 and the no_isochronous_packets
// marker.
bool has_iso_packets(std::uint32_t number_of_packets) {
  return number_of_packets != 0 && number_of_packets != no_isochronous_packets;
}

// The marker must not be multiplied as if it were a count. Real counts were checked against
// max_iso_packet_count before this is called.
std::size_t iso_descriptors_size(std::uint32_t number_of_packets) {
  return has_iso_packets(number_of_packets) ? iso_packet_descriptor_size * number_of_packets : 0;
}

// For refusals made once the code is known; the version refusal in parse_request carries none.
RefusedRequest refused(IoError error, std::uint16_t code) {
  return RefusedRequest{std::move(error), code};
}

ParseResult parse_devlist(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < op_devlist_size) return NeedMoreBytes{op_req_devlist};
  // A status other than 0 means nothing to the service; it is ignored.
  return ParsedRequest{OpReqDevlist{.status = be32_at(bytes, 4)}, op_devlist_size};
}

ParseResult parse_import(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < op_import_size) return NeedMoreBytes{op_req_import};
  OpReqImport request{.status = be32_at(bytes, 4)};
  std::ranges::copy(bytes.subspan(8, busid_size), request.busid.begin());
  return ParsedRequest{request, op_import_size};
}

ParseResult parse_submit(std::span<const std::uint8_t> bytes) {
  if (auto error = refused_direction(bytes)) return refused(*std::move(error), usbip_cmd_submit);
  // False also while the direction is still missing. That is harmless, as the length lies behind
  // it and is not looked at until both are in.
  const bool out = has_field(bytes, direction_offset) && be32_at(bytes, direction_offset) == direction_out;
  if (out && has_field(bytes, transfer_buffer_length_offset)) {
    const std::uint32_t length = be32_at(bytes, transfer_buffer_length_offset);
    // Only OUT data follows the request on the wire, so an IN length is not limited here.
    if (length > max_out_transfer_length) {
      return refused(IoError::other(fmt::format("OUT transfer of {} bytes is above the limit of {}", length,
                                                max_out_transfer_length)),
                     usbip_cmd_submit);
    }
  }
  if (has_field(bytes, number_of_packets_offset)) {
    const std::uint32_t packets = be32_at(bytes, number_of_packets_offset);
    // The marker passes whatever its value, instead of being compared with the limit as a count.
    if (has_iso_packets(packets) && packets > max_iso_packet_count) {
      return refused(IoError::other(fmt::format("{} isochronous packets are above the limit of {}", packets,
                                                max_iso_packet_count)),
                     usbip_cmd_submit);
    }
  }
  if (bytes.size() < urb_header_size) return NeedMoreBytes{usbip_cmd_submit};

  UsbIpCmdSubmit request{.header = read_header(bytes, usbip_cmd_submit),
                         .transfer_flags = be32_at(bytes, 20),
                         .transfer_buffer_length = be32_at(bytes, transfer_buffer_length_offset),
                         .start_frame = be32_at(bytes, 28),
                         .number_of_packets = be32_at(bytes, number_of_packets_offset),
                         .interval = be32_at(bytes, 36)};
  // For an IN transfer the length adds nothing to the size of the request.
  const std::size_t data_size = out ? request.transfer_buffer_length : 0;
  const std::size_t iso_size = iso_descriptors_size(request.number_of_packets);
  const std::size_t total = urb_header_size + data_size + iso_size;
  // The body size reported is the whole body, not what is left of it: an OUT transfer of 512 bytes
  // without packets totals 48 + 512 = 560, and with 100 bytes in, 512 is reported.
  if (bytes.size() < total) return NeedMoreBytes{usbip_cmd_submit, data_size + iso_size};

  std::ranges::copy(bytes.subspan(setup_offset, setup_size), request.setup.begin());
  const auto data = bytes.subspan(urb_header_size, data_size);
  request.transfer_buffer.assign(data.begin(), data.end());
  // Descriptors come behind the OUT data, or directly behind the header when there is none.
  const auto iso = bytes.subspan(urb_header_size + data_size, iso_size);
  request.iso_packet_descriptor.assign(iso.begin(), iso.end());
  return ParsedRequest{std::move(request), total};
}

ParseResult parse_unlink(std::span<const std::uint8_t> bytes) {
  if (auto error = refused_direction(bytes)) return refused(*std::move(error), usbip_cmd_unlink);
  // An unlink has no body, so body_size stays 0.
  if (bytes.size() < urb_header_size) return NeedMoreBytes{usbip_cmd_unlink};
  // The 24 bytes after unlink_seqnum are reserved and dropped.
  return ParsedRequest{
      UsbIpCmdUnlink{.header = read_header(bytes, usbip_cmd_unlink), .unlink_seqnum = be32_at(bytes, 20)},
      urb_header_size};
}

}  // namespace

ParseResult parse_request(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return NeedMoreBytes{};
  const std::uint16_t version = get_be16(bytes.first<2>());
  // Two bytes are enough to refuse a version, and the code is left empty because it has not been
  // read.
  if (!accepted_version(version)) {
    return RefusedRequest{IoError::other(fmt::format("Unknown version: 0x{:02X}", version)), std::nullopt};
  }
  if (bytes.size() < 4) return NeedMoreBytes{};
  // The first four bytes are two halves: version and code of an OP_ request, or the 32-bit
  // command of a URB message, whose upper half is 0. Either half is taken with any code.
  const std::uint16_t code = get_be16(bytes.subspan(2).first<2>());
  switch (code) {
    case op_req_devlist:
      return parse_devlist(bytes);
    case op_req_import:
      return parse_import(bytes);
    case usbip_cmd_submit:
      return parse_submit(bytes);
    case usbip_cmd_unlink:
      return parse_unlink(bytes);
    default:
      return refused(IoError::other(fmt::format("Unknown command: 0x{:02X}", code)), code);
  }
}

std::uint16_t request_code(const UsbIpRequest& request) {
  // One overload per request type: a type added to UsbIpRequest does not compile here until it has
  // its code.
  struct Code {
    std::uint16_t operator()(const OpReqDevlist&) const { return op_req_devlist; }
    std::uint16_t operator()(const OpReqImport&) const { return op_req_import; }
    std::uint16_t operator()(const UsbIpCmdSubmit&) const { return usbip_cmd_submit; }
    std::uint16_t operator()(const UsbIpCmdUnlink&) const { return usbip_cmd_unlink; }
  };
  return std::visit(Code{}, request);
}

// Takes any code, including a refused one; the views point to string literals and stay valid.
std::string_view request_code_name(std::uint16_t code) {
  switch (code) {
    case op_req_devlist:
      return "OP_REQ_DEVLIST";
    case op_req_import:
      return "OP_REQ_IMPORT";
    case usbip_cmd_submit:
      return "USBIP_CMD_SUBMIT";
    case usbip_cmd_unlink:
      return "USBIP_CMD_UNLINK";
    default:
      return "Unknown";
  }
}

}  // namespace device_service
