#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_service/protocol/release_number.hpp"

namespace device_service {

// What a device list or an import reply tells of a device besides its interfaces: where it sits
// on the exporting host's bus and what its device descriptor says. The device model holds these
// values once, as its own, and a record copies them.
struct DeviceIdentity {
  std::string path;    // at most 256 bytes
  std::string bus_id;  // at most 32 bytes
  std::uint32_t bus_number = 0;
  std::uint32_t device_number = 0;
  std::uint32_t speed = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  ReleaseNumber device_release;
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  std::uint8_t configuration_value = 0;
  std::uint8_t configuration_count = 0;

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

struct InterfaceRecord {
  std::uint8_t class_code = 0;
  std::uint8_t subclass_code = 0;
  std::uint8_t protocol_code = 0;

  friend bool operator==(const InterfaceRecord&, const InterfaceRecord&) = default;
};

// The values a device list or import reply carries for one device: a snapshot taken from the
// device model, laid out on the wire by the message encoder.
struct DeviceRecord : DeviceIdentity {
  std::vector<InterfaceRecord> interfaces;  // bNumInterfaces is their number, cut to 8 bits

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

}  // namespace device_service
