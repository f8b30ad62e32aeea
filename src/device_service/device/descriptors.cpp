/*
 * Turns a device's model into the little-endian bytes a USB host reads, each descriptor opening
 * with its length and type number. The device and qualifier descriptors share one helper, so the
 * fields they have in common cannot drift apart. Text appears in them only as indexes into the
 * device's string table, which string_descriptor resolves when the host asks for one.
 */
#include "device_service/device/descriptors.hpp"

#include <fmt/format.h>

namespace device_service {

namespace {

// bcdUSB through bMaxPacketSize0, which the device qualifier repeats in the same order.
void put_fields_a_qualifier_repeats(Bytes& out, const VirtualDevice& device) {
  put_le16(out, device.usb_release.descriptor_word());
  put_u8(out, device.device_class);
  put_u8(out, device.device_subclass);
  put_u8(out, device.device_protocol);
  put_u8(out, static_cast<std::uint8_t>(device.endpoint0_in.max_packet_size));
}

}  // namespace

Bytes device_descriptor(const VirtualDevice& device) {
  Bytes out;
  // The two header bytes, 6 from the helper, 6 for vendor, product and release, 3 string indexes
  // and the configuration count make 18; a new field would change the length byte too.
  out.reserve(18);
  put_u8(out, 18);
  put_u8(out, 1);
  put_fields_a_qualifier_repeats(out, device);
  put_le16(out, device.vendor_id);
  put_le16(out, device.product_id);
  put_le16(out, device.device_release.descriptor_word());
  put_u8(out, device.manufacturer_string());
  put_u8(out, device.product_string());
  put_u8(out, device.serial_string());
  put_u8(out, device.configuration_count);
  return out;
}

Bytes configuration_descriptor(const VirtualDevice& device) {
  Bytes out;
  put_u8(out, 9);
  put_u8(out, 2);
  put_le16(out, 0);  // wTotalLength, written once the whole is known
  put_u8(out, static_cast<std::uint8_t>(device.interfaces().size()));
  put_u8(out, device.configuration_value);
  put_u8(out, device.configuration_string());
  put_u8(out, 0x80);  // bus powered
  put_u8(out, 0x32);  // 100 mA
  for (std::size_t number = 0; number < device.interfaces().size(); ++number) {
    const VirtualInterface& interface_entry = device.interfaces()[number];
    put_u8(out, 9);
    put_u8(out, 4);
    put_u8(out, static_cast<std::uint8_t>(number));
    put_u8(out, 0);  // the single alternate setting
    put_u8(out, static_cast<std::uint8_t>(interface_entry.endpoints.size()));
    put_u8(out, interface_entry.class_code);
    put_u8(out, interface_entry.subclass_code);
    put_u8(out, interface_entry.protocol_code);
    put_u8(out, interface_entry.name_string);
    // Copied as they stand, so they must already carry their own length and type bytes.
    out.insert(out.end(), interface_entry.class_descriptor_bytes.begin(),
               interface_entry.class_descriptor_bytes.end());
    for (const EndpointDescription& endpoint : interface_entry.endpoints) {
      put_u8(out, 7);
      put_u8(out, 5);
      put_u8(out, endpoint.address);
      put_u8(out, endpoint.attributes);
      put_le16(out, endpoint.max_packet_size);
      put_u8(out, endpoint.interval);
    }
  }
  // One interface with 9 class bytes and one endpoint gives 9 + 9 + 9 + 7 = 34, written as 0x22,
  // 0x00. The field holds 16 bits, so the whole must stay within 65535 bytes.
  const auto total = static_cast<std::uint16_t>(out.size());
  out[2] = static_cast<std::uint8_t>(total);
  out[3] = static_cast<std::uint8_t>(total >> 8);
  return out;
}

std::expected<Bytes, std::string> string_descriptor(const VirtualDevice& device, std::uint8_t index) {
  if (index == 0) return Bytes{4, 3, 0x09, 0x04};  // the one language: English (United States)
  const std::u16string* units = device.strings().code_units(index);
  if (units == nullptr) return std::unexpected(fmt::format("Invalid string index: {}", index));
  Bytes out;
  out.reserve(2 + 2 * units->size());
  // Two header bytes plus two for each UTF-16 unit: "Product" gives 2 + 14 = 16. One byte can
  // describe at most 126 units.
  put_u8(out, static_cast<std::uint8_t>(2 + 2 * units->size()));
  put_u8(out, 3);
  for (char16_t unit : *units) put_le16(out, static_cast<std::uint16_t>(unit));
  return out;
}

Bytes device_qualifier_descriptor(const VirtualDevice& device) {
  Bytes out;
  out.reserve(10);
  put_u8(out, 10);
  put_u8(out, 6);
  put_fields_a_qualifier_repeats(out, device);
  put_u8(out, device.configuration_count);
  put_u8(out, 0);
  return out;
}

Bytes bos_descriptor() {
  // The header's own length and the total length are both 5 because nothing follows the header.
  return Bytes{5, 15, 5, 0, 0};
}

}  // namespace device_service
