#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "device_service/device/endpoint_description.hpp"
#include "device_service/device/locked_handler.hpp"
#include "device_service/device/setup_packet.hpp"
#include "device_service/protocol/byte_order.hpp"

namespace device_service {

struct VirtualInterface;

// The behaviour behind one interface. Every call is made with the handler's lock held.
class InterfaceHandler {
 public:
  virtual ~InterfaceHandler() = default;

  // The class-specific bytes that follow the interface descriptor; asked once, when the
  // interface is added to a device.
  [[nodiscard]] virtual Bytes class_descriptor() const = 0;
  [[nodiscard]] virtual std::expected<Bytes, std::string> handle_transfer(
      const VirtualInterface& owner, const EndpointDescription& endpoint,
      std::uint32_t transfer_buffer_length, const SetupPacket& setup,
      std::span<const std::uint8_t> out_data) = 0;
};

// The behaviour behind a whole device, for the device-directed control requests the device
// does not answer itself.
class DeviceRequestHandler {
 public:
  virtual ~DeviceRequestHandler() = default;

  [[nodiscard]] virtual std::expected<Bytes, std::string> handle_transfer(
      std::uint32_t transfer_buffer_length, const SetupPacket& setup,
      std::span<const std::uint8_t> out_data) = 0;
};

using SharedInterfaceHandler = std::shared_ptr<LockedHandler<InterfaceHandler>>;
using SharedDeviceRequestHandler = std::shared_ptr<LockedHandler<DeviceRequestHandler>>;

}  // namespace device_service
