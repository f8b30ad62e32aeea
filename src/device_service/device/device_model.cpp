/*
 * Builds an emulated USB device and answers lookups on it. A device starts with endpoint 0 and
 * four default strings, then gains interfaces one at a time, and each interface's name shares one
 * string table with the device's own texts. Lookups hand out pointers into the interface list, so
 * the list must be complete before the device is served.
 */
#include "device_service/device/device_model.hpp"

#include <algorithm>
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
  // Both halves are endpoint number 0 and differ only in bit 7 of the address, which marks IN.
  device.endpoint0_in =
      EndpointDescription{.address = 0x80, .attributes = 0, .max_packet_size = 64, .interval = 0};
  device.endpoint0_out =
      EndpointDescription{.address = 0x00, .attributes = 0, .max_packet_size = 64, .interval = 0};
  // An empty table hands out 1 to 4 in this order, and nothing can be refused.
  device.configuration_string_ = *device.strings_.add("Default Configuration");
  device.manufacturer_string_ = *device.strings_.add("Manufacturer");
  device.product_string_ = *device.strings_.add("Product");
  device.serial_string_ = *device.strings_.add("Serial");
  return device;
}

// Everything that can be refused comes before the interface is appended, so an error leaves the
// interface list as it was. Appending may move the list's elements, which invalidates owner
// pointers that find_endpoint gave earlier.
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
    // A handler may be called only with its lock held; the inner block lets go of it as soon as
    // the class bytes are copied out.
    auto guard = handler->lock();
    if (!guard) {
      // The name was stored before the lock was tried, so it is taken out again; otherwise it
      // would keep an index that no interface uses.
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
  // Tried before anything is removed, so a text that cannot be encoded leaves the old string and
  // its index in place.
  if (auto refused = StringTable::encode(text); !refused) return std::unexpected(std::move(refused.error()));
  std::optional<std::string> replaced;
  // Removing first frees the old index for the new text, even if every other one is taken. A field
  // of 0 has no string to remove, and the result is then empty.
  if (field != 0) replaced = strings_.remove(field);
  auto index = strings_.add(text);
  if (!index) return std::unexpected(std::move(index.error()));
  // The new index may differ from the old one, so it is written back through the reference to the
  // member that the descriptors read.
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

DeviceRecord VirtualDevice::device_record() const {
  DeviceRecord record;
  fill_device_record(record);
  return record;
}

void VirtualDevice::fill_device_record(DeviceRecord& record) const {
  // Assigns only the identity part of the device, leaving the record's interface list to be filled
  // below.
  static_cast<DeviceIdentity&>(record) = *this;
  // A reused record still lists the interfaces of its last use; clearing drops them but keeps the
  // memory.
  record.interfaces.clear();
  record.interfaces.reserve(interfaces_.size());
  for (const VirtualInterface& interface_entry : interfaces_) {
    record.interfaces.push_back(InterfaceRecord{.class_code = interface_entry.class_code,
                                                .subclass_code = interface_entry.subclass_code,
                                                .protocol_code = interface_entry.protocol_code});
  }
}

std::optional<EndpointMatch> VirtualDevice::find_endpoint(std::uint8_t address) const {
  if (address == endpoint0_in.address) return EndpointMatch{endpoint0_in, nullptr};
  if (address == endpoint0_out.address) return EndpointMatch{endpoint0_out, nullptr};
  for (const VirtualInterface& owner : interfaces_) {
    // The whole address byte is compared, direction bit included, so 0x81 and 0x01 are different
    // endpoints.
    auto found = std::ranges::find(owner.endpoints, address, &EndpointDescription::address);
    // The endpoint is a copy, but the owner points into this device's list and must not outlive
    // it.
    if (found != owner.endpoints.end()) return EndpointMatch{*found, &owner};
  }
  return std::nullopt;
}

}  // namespace device_service
