#include "device_service/protocol/reply_encoder.hpp"

#include <algorithm>
#include <string_view>

namespace device_service {

namespace {

constexpr std::size_t op_header_size = 8;
constexpr std::size_t devlist_header_size = 12;
constexpr std::size_t path_field_size = 256;

std::size_t device_block_size(const DeviceRecord& device) {
  return device_record_size + interface_record_size * device.interfaces.size();
}

struct SizeOf {
  std::size_t operator()(const OpRepDevlist& reply) const {
    std::size_t size = devlist_header_size;
    for (const DeviceRecord& device : reply.devices) size += device_block_size(device);
    return size;
  }
  std::size_t operator()(const OpRepImport& reply) const {
    return op_header_size + (reply.device ? device_record_size : 0);
  }
  std::size_t operator()(const UsbIpRetSubmit& reply) const {
    return urb_header_size + reply.transfer_buffer.size();
  }
  std::size_t operator()(const UsbIpRetUnlink&) const { return urb_header_size; }
};

void put_zeros(Bytes& out, std::size_t count) {
  out.insert(out.end(), count, 0);
}

// A text in a fixed-width field, zero-filled; a text that fills the field has no terminating zero.
void put_text_field(Bytes& out, std::string_view text, std::size_t width) {
  const std::size_t used = std::min(text.size(), width);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
  put_zeros(out, width - used);
}

void put_header(Bytes& out, const UsbIpHeader& header) {
  put_be32(out, header.command);
  put_be32(out, header.seqnum);
  put_be32(out, header.devid);
  put_be32(out, header.direction);
  put_be32(out, header.ep);
}

void put_device_record(Bytes& out, const DeviceRecord& device) {
  put_text_field(out, device.path, path_field_size);
  put_text_field(out, device.bus_id, busid_size);
  put_be32(out, device.bus_number);
  put_be32(out, device.device_number);
  put_be32(out, device.speed);
  put_be16(out, device.vendor_id);
  put_be16(out, device.product_id);
  put_be16(out, device.device_release.descriptor_word());
  put_u8(out, device.device_class);
  put_u8(out, device.device_subclass);
  put_u8(out, device.device_protocol);
  put_u8(out, device.configuration_value);
  put_u8(out, device.configuration_count);
  put_u8(out, static_cast<std::uint8_t>(device.interfaces.size()));
}

struct Encode {
  Bytes& out;

  void operator()(const OpRepDevlist& reply) const {
    put_be16(out, usbip_version);
    put_be16(out, op_rep_devlist);
    put_be32(out, reply.status);
    put_be32(out, static_cast<std::uint32_t>(reply.devices.size()));
    for (const DeviceRecord& device : reply.devices) {
      put_device_record(out, device);
      for (const InterfaceRecord& interface : device.interfaces) {
        put_u8(out, interface.class_code);
        put_u8(out, interface.subclass_code);
        put_u8(out, interface.protocol_code);
        put_u8(out, 0);
      }
    }
  }
  void operator()(const OpRepImport& reply) const {
    put_be16(out, usbip_version);
    put_be16(out, op_rep_import);
    put_be32(out, reply.status);
    // The import reply carries the device record without its interface records.
    if (reply.device) put_device_record(out, *reply.device);
  }
  void operator()(const UsbIpRetSubmit& reply) const {
    put_header(out, reply.header);
    put_be32(out, static_cast<std::uint32_t>(reply.status));  // two's complement: -32 is FF FF FF E0
    put_be32(out, reply.actual_length);
    put_be32(out, reply.start_frame);
    put_be32(out, reply.number_of_packets);
    put_be32(out, reply.error_count);
    put_zeros(out, 8);
    out.insert(out.end(), reply.transfer_buffer.begin(), reply.transfer_buffer.end());
  }
  void operator()(const UsbIpRetUnlink& reply) const {
    put_header(out, reply.header);
    put_be32(out, reply.status);
    put_zeros(out, 24);
  }
};

}  // namespace

std::size_t encoded_size(const UsbIpReply& reply) {
  return std::visit(SizeOf{}, reply);
}

Bytes encode_reply(const UsbIpReply& reply) {
  Bytes out;
  encode_reply(reply, out);
  return out;
}

void encode_reply(const UsbIpReply& reply, Bytes& out) {
  out.clear();
  append_reply(reply, out);
}

void append_reply(const UsbIpReply& reply, Bytes& out) {
  out.reserve(out.size() + encoded_size(reply));
  std::visit(Encode{out}, reply);
}

}  // namespace device_service
