#include "client_wire/requests.hpp"

#include <algorithm>

namespace client_wire {

namespace {

Bytes op_request(std::uint16_t code, std::size_t size) {
  Bytes out;
  out.reserve(size);
  put_be16(out, protocol_version);
  put_be16(out, code);
  put_be32(out, 0);  // status
  return out;
}

}  // namespace

SetupBytes setup_bytes(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, std::uint16_t length) {
  const auto low = [](std::uint16_t field) { return static_cast<std::uint8_t>(field); };
  const auto high = [](std::uint16_t field) { return static_cast<std::uint8_t>(field >> 8); };
  return {request_type, request, low(value), high(value), low(index), high(index), low(length), high(length)};
}

Bytes devlist_request() {
  return op_request(op_req_devlist, op_header_size);
}

Bytes import_request(std::span<const std::uint8_t> busid) {
  Bytes out = op_request(op_req_import, op_header_size + busid_size);
  const std::size_t used = std::min(busid.size(), busid_size);
  out.insert(out.end(), busid.begin(), busid.begin() + static_cast<std::ptrdiff_t>(used));
  out.resize(op_header_size + busid_size, 0);
  return out;
}

Bytes import_request(std::string_view bus_id) {
  return import_request(std::span(reinterpret_cast<const std::uint8_t*>(bus_id.data()), bus_id.size()));
}

Bytes submit_request(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep,
                     std::uint32_t transfer_buffer_length, const SetupBytes& setup,
                     std::span<const std::uint8_t> out_data, std::uint32_t devid) {
  const bool out_stage = direction == direction_out;
  Bytes out;
  out.reserve(urb_header_size + (out_stage ? out_data.size() : 0));
  for (const std::uint32_t field : {usbip_cmd_submit, seqnum, devid, direction, ep}) put_be32(out, field);
  put_be32(out, 0);  // transfer_flags
  put_be32(out, transfer_buffer_length);
  put_be32(out, 0);  // start_frame
  put_be32(out, 0);  // number_of_packets
  put_be32(out, 0);  // interval
  out.insert(out.end(), setup.begin(), setup.end());
  if (out_stage) out.insert(out.end(), out_data.begin(), out_data.end());
  return out;
}

Bytes unlink_request(std::uint32_t seqnum, std::uint32_t unlink_seqnum, std::uint32_t devid) {
  Bytes out;
  out.reserve(urb_header_size);
  for (const std::uint32_t field :
       {usbip_cmd_unlink, seqnum, devid, direction_in, std::uint32_t{1}, unlink_seqnum})
    put_be32(out, field);
  out.resize(urb_header_size, 0);
  return out;
}

}  // namespace client_wire
