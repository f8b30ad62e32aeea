/*
 * Builds each request by appending its fields in wire order to a byte vector that the caller then
 * owns. The device list and import requests start from a shared short header, while submit and
 * unlink write a run of 32-bit words and bring the header to one common size. No state is kept
 * between calls, so sequence numbers are the caller's to choose and match up.
 */
#include "client_wire/requests.hpp"

#include <algorithm>

#include "client_wire/layout.hpp"

namespace client_wire {

namespace {

constexpr std::uint16_t op_req_devlist = 0x8005;
constexpr std::uint16_t op_req_import = 0x8003;
constexpr std::uint32_t usbip_cmd_submit = 1;
constexpr std::uint32_t usbip_cmd_unlink = 2;

// The size only reserves room for the whole message; the result holds just the header, and the
// caller appends the rest.
Bytes op_request(std::uint16_t code, std::size_t size) {
  Bytes out;
  out.reserve(size);
  put_be(out, protocol_version);
  put_be(out, code);
  put_be(out, std::uint32_t{0});  // status
  return out;
}

}  // namespace

SetupBytes setup_bytes(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, std::uint16_t length) {
  const auto low = [](std::uint16_t field) { return static_cast<std::uint8_t>(field); };
  const auto high = [](std::uint16_t field) { return static_cast<std::uint8_t>(field >> 8); };
  // An index of 0x0409 goes out as 09 04.
  return {request_type, request, low(value), high(value), low(index), high(index), low(length), high(length)};
}

Bytes devlist_request() {
  return op_request(op_req_devlist, op_header_size);
}

Bytes import_request(std::span<const std::uint8_t> busid) {
  Bytes out = op_request(op_req_import, op_header_size + busid_size);
  const std::size_t used = std::min(busid.size(), busid_size);
  out.insert(out.end(), busid.begin(), busid.begin() + static_cast<std::ptrdiff_t>(used));
  // Zero-fills what the id left free: "0-0-0" takes 5 bytes and gets 27 zeros. A longer id was
  // already cut to the field, with no zero after it.
  out.resize(op_header_size + busid_size, 0);
  return out;
}

Bytes import_request(std::string_view bus_id) {
  return import_request(std::span(reinterpret_cast<const std::uint8_t*>(bus_id.data()), bus_id.size()));
}

Bytes submit_request(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep,
                     std::uint32_t transfer_buffer_length, const SetupBytes& setup,
                     std::span<const std::uint8_t> out_data, std::uint32_t devid) {
  // The length field is sent as given, not taken from out_data, so an IN request can ask for 8
  // bytes while carrying none.
  const bool out_stage = direction == direction_out;
  Bytes out;
  out.reserve(urb_header_size + (out_stage ? out_data.size() : 0));
  const std::uint32_t fields[] = {
      usbip_cmd_submit,
      seqnum,
      devid,
      direction,
      ep,
      0,  // transfer_flags
      transfer_buffer_length,
      0,  // start_frame
      0,  // number_of_packets: not isochronous
      0,  // interval
  };
  for (const std::uint32_t field : fields) put_be(out, field);
  // Copied as they stand, since setup_bytes has already ordered them; put_be would swap them.
  out.insert(out.end(), setup.begin(), setup.end());
  if (out_stage) out.insert(out.end(), out_data.begin(), out_data.end());
  return out;
}

Bytes unlink_request(std::uint32_t seqnum, std::uint32_t unlink_seqnum, std::uint32_t devid) {
  Bytes out;
  out.reserve(urb_header_size);
  // The 1 is typed because a braced list in a range-for needs one element type.
  for (const std::uint32_t field :
       {usbip_cmd_unlink, seqnum, devid, direction_in, std::uint32_t{1}, unlink_seqnum})
    put_be(out, field);
  // Six words make 24 bytes; zeros fill the rest of the header.
  out.resize(urb_header_size, 0);
  return out;
}

}  // namespace client_wire
