#pragma once

// Shared by the device model tests: byte strings written as hex, and the program's keyboard built
// with the same calls as the program makes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "device_service/protocol/byte_order.hpp"
#include "device_service/device/device_model.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "support/hex.hpp"

namespace device_service::test_support {

// A handler that answers with fixed bytes and remembers the last transfer it was given.
class RecordingHandler final : public InterfaceHandler {
 public:
  explicit RecordingHandler(Bytes descriptor = {}) : descriptor(std::move(descriptor)) {}

  Bytes class_descriptor() const override { return descriptor; }
  HandlerAnswer handle_transfer(const VirtualInterface& owner, const EndpointDescription& endpoint,
                                std::uint32_t transfer_buffer_length, const SetupPacket& setup,
                                std::span<const std::uint8_t> out_data) override {
    ++calls;
    last_owner = &owner;
    last_endpoint = endpoint;
    last_transfer_buffer_length = transfer_buffer_length;
    last_setup = setup;
    last_out_data.assign(out_data.begin(), out_data.end());
    return answer;
  }

  Bytes descriptor;
  std::expected<Bytes, std::string> answer = Bytes{};
  int calls = 0;
  const VirtualInterface* last_owner = nullptr;
  EndpointDescription last_endpoint;
  std::uint32_t last_transfer_buffer_length = 0;
  SetupPacket last_setup;
  Bytes last_out_data;
};

inline SharedInterfaceHandler make_keyboard_handler() {
  return LockedHandler<InterfaceHandler>::make<KeyboardInterfaceHandler>();
}

inline constexpr EndpointDescription keyboard_endpoint{
    .address = 0x81, .attributes = 3, .max_packet_size = 8, .interval = 10};

// The keyboard as the program defines it, for tests that need a realistic device.
inline VirtualDevice make_keyboard_device(const SharedInterfaceHandler& handler) {
  VirtualDevice device = VirtualDevice::create(0);
  if (!device.add_interface(3, 0, 0, "test interface name", {keyboard_endpoint}, handler) ||
      !device.set_product_string("Quorvel Virtual Keyboard") || !device.set_manufacturer_string("KORRIND4") ||
      !device.set_serial_string("QRVKBD") || !device.set_configuration_string("test config name")) {
    throw std::logic_error("keyboard device refused");
  }
  return device;
}

}  // namespace device_service::test_support
