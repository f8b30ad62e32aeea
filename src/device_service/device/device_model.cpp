#include "device_service/device/device_model.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace device_service {

VirtualDevice VirtualDevice::create(std::uint32_t device_number) {
  VirtualDevice device;
  device.path = "/sys/bus/0/0/0";
  device.bus_id = "0-0-0";
  device.device_number = device_number;
  device.speed = 3;  // high speed
  device.configuration_value = 1;
  device.configuration_count = 1;
  device.endpoint0_in = EndpointDescription{.address = 0x80, .attributes = 0, .max_packet_size = 64, .interval = 0};
  device.endpoint0_out = EndpointDescription{.address = 0x00, .attributes = 0, .max_packet_size = 64, .interval = 0};
  // An empty table hands out 1 to 4 in this order, and nothing can be refused.
  device.configuration_string_ = *device.strings_.add("Default Configuration");
  device.manufacturer_string_ = *device.strings_.add("Manufacturer");
  device.product_string_ = *device.strings_.add("Product");
  device.serial_string_ = *device.strings_.add("Serial");
  return device;
}

std::expected<void, std::string> VirtualDevice::add_interface(std::uint8_t class_code,
                                                              std::uint8_t subclass_code,
                                                              std::uint8_t protocol_code,
                                                              std::optional<std::string_view> name,
                                                              std::vector<EndpointDescription> endpoints,
                                                              SharedInterfaceHandler handler) {
  if (!handler) return std::unexpected(std::string("interface without a handler"));
  std::uint8_t name_string = 0;
  if (name) {
    auto index = strings_.add(*name);
    if (!index) return std::unexpected(std::move(index.error()));
    name_string = *index;
  }
  Bytes class_descriptor_bytes;
  {
    auto guard = handler->lock();
    if (!guard) {
      if (name_string != 0) strings_.remove(name_string);
      return std::unexpected(std::string(BrokenLock::message));
    }
    class_descriptor_bytes = (*guard)->class_descriptor();
  }
  interfaces_.push_back(VirtualInterface{
      .class_code = class_code,
      .subclass_code = subclass_code,
      .protocol_code = protocol_code,
      .endpoints = std::move(endpoints),
      .name_string = name_string,
      .class_descriptor_bytes = std::move(class_descriptor_bytes),
      .handler = std::move(handler),
      .input_signal = std::make_shared<InputSignal>(),
  });
  return {};
}

std::expected<std::optional<std::string>, std::string> VirtualDevice::replace_string(std::uint8_t& field,
                                                                                     std::string_view text) {
  if (auto refused = StringTable::encode(text); !refused) return std::unexpected(std::move(refused.error()));
  std::optional<std::string> replaced;
  if (field != 0) replaced = strings_.remove(field);
  auto index = strings_.add(text);
  if (!index) return std::unexpected(std::move(index.error()));
  field = *index;
  return replaced;
}

std::expected<std::optional<std::string>, std::string> VirtualDevice::set_product_string(
    std::string_view text) {
  return replace_string(product_string_, text);
}

std::expected<std::optional<std::string>, std::string> VirtualDevice::set_manufacturer_string(
    std::string_view text) {
  return replace_string(manufacturer_string_, text);
}

std::expected<std::optional<std::string>, std::string> VirtualDevice::set_serial_string(
    std::string_view text) {
  return replace_string(serial_string_, text);
}

std::expected<std::optional<std::string>, std::string> VirtualDevice::set_configuration_string(
    std::string_view text) {
  return replace_string(configuration_string_, text);
}

Bytes VirtualDevice::device_descriptor() const {
  Bytes out;
  out.reserve(18);
  put_u8(out, 18);
  put_u8(out, 1);
  put_le16(out, usb_release.descriptor_word());
  put_u8(out, device_class);
  put_u8(out, device_subclass);
  put_u8(out, device_protocol);
  put_u8(out, static_cast<std::uint8_t>(endpoint0_in.max_packet_size));
  put_le16(out, vendor_id);
  put_le16(out, product_id);
  put_le16(out, device_release.descriptor_word());
  put_u8(out, manufacturer_string_);
  put_u8(out, product_string_);
  put_u8(out, serial_string_);
  put_u8(out, configuration_count);
  return out;
}

Bytes VirtualDevice::configuration_descriptor() const {
  Bytes out;
  put_u8(out, 9);
  put_u8(out, 2);
  put_le16(out, 0);  // wTotalLength, written once the whole is known
  put_u8(out, static_cast<std::uint8_t>(interfaces_.size()));
  put_u8(out, configuration_value);
  put_u8(out, configuration_string_);
  put_u8(out, 0x80);  // bus powered
  put_u8(out, 0x32);  // 100 mA
  for (std::size_t number = 0; number < interfaces_.size(); ++number) {
    const VirtualInterface& interface_entry = interfaces_[number];
    put_u8(out, 9);
    put_u8(out, 4);
    put_u8(out, static_cast<std::uint8_t>(number));
    put_u8(out, 0);  // the single alternate setting
    put_u8(out, static_cast<std::uint8_t>(interface_entry.endpoints.size()));
    put_u8(out, interface_entry.class_code);
    put_u8(out, interface_entry.subclass_code);
    put_u8(out, interface_entry.protocol_code);
    put_u8(out, interface_entry.name_string);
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
  const auto total = static_cast<std::uint16_t>(out.size());
  out[2] = static_cast<std::uint8_t>(total);
  out[3] = static_cast<std::uint8_t>(total >> 8);
  return out;
}

std::expected<Bytes, std::string> VirtualDevice::string_descriptor(std::uint8_t index) const {
  if (index == 0) return Bytes{4, 3, 0x09, 0x04};  // the one language: English (United States)
  const std::u16string* units = strings_.code_units(index);
  if (units == nullptr) return std::unexpected(fmt::format("Invalid string index: {}", index));
  Bytes out;
  out.reserve(2 + 2 * units->size());
  put_u8(out, static_cast<std::uint8_t>(2 + 2 * units->size()));
  put_u8(out, 3);
  for (char16_t unit : *units) put_le16(out, static_cast<std::uint16_t>(unit));
  return out;
}

Bytes VirtualDevice::device_qualifier_descriptor() const {
  Bytes out;
  out.reserve(10);
  put_u8(out, 10);
  put_u8(out, 6);
  put_le16(out, usb_release.descriptor_word());
  put_u8(out, device_class);
  put_u8(out, device_subclass);
  put_u8(out, device_protocol);
  put_u8(out, static_cast<std::uint8_t>(endpoint0_in.max_packet_size));
  put_u8(out, configuration_count);
  put_u8(out, 0);
  return out;
}

Bytes VirtualDevice::bos_descriptor() const {
  return Bytes{5, 15, 5, 0, 0};
}

DeviceRecord VirtualDevice::device_record() const {
  DeviceRecord record;
  fill_device_record(record);
  return record;
}

void VirtualDevice::fill_device_record(DeviceRecord& record) const {
  record.path = path;
  record.bus_id = bus_id;
  record.bus_number = bus_number;
  record.device_number = device_number;
  record.speed = speed;
  record.vendor_id = vendor_id;
  record.product_id = product_id;
  record.device_release_bcd = device_release.descriptor_word();
  record.device_class = device_class;
  record.device_subclass = device_subclass;
  record.device_protocol = device_protocol;
  record.configuration_value = configuration_value;
  record.configuration_count = configuration_count;
  record.interfaces.clear();
  record.interfaces.reserve(interfaces_.size());
  for (const VirtualInterface& interface_entry : interfaces_) {
    record.interfaces.push_back(InterfaceRecord{.class_code = interface_entry.class_code,
                                                .subclass_code = interface_entry.subclass_code,
                                                .protocol_code = interface_entry.protocol_code});
  }
}

}  // namespace device_service
