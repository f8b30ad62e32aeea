#pragma once

// The values a device list or import reply carries for one device: a snapshot taken from the
// device model, laid out on the wire by the message encoder.

#include <cstdint>
#include <string>
#include <vector>

namespace device_service {

struct InterfaceRecord {
  std::uint8_t class_code = 0;
  std::uint8_t subclass_code = 0;
  std::uint8_t protocol_code = 0;

  friend bool operator==(const InterfaceRecord&, const InterfaceRecord&) = default;
};

struct DeviceRecord {
  std::string path;    // at most 256 bytes
  std::string bus_id;  // at most 32 bytes
  std::uint32_t bus_number = 0;
  std::uint32_t device_number = 0;
  std::uint32_t speed = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t device_release_bcd = 0;  // major in the high byte, minor in the low byte
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  std::uint8_t configuration_value = 0;
  std::uint8_t configuration_count = 0;
  std::vector<InterfaceRecord> interfaces;  // bNumInterfaces is their number, cut to 8 bits

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

}  // namespace device_service
