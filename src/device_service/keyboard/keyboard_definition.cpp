#include "device_service/keyboard/keyboard_definition.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace device_service {

std::string keyboard_bus_id(std::uint32_t index) {
  return fmt::format("0-0-{}", index);
}

std::expected<VirtualDevice, std::string> build_keyboard_device(SharedInterfaceHandler keyboard_handler,
                                                                std::uint32_t index) {
  constexpr std::uint8_t hid_class = 3;
  // Neither the boot-interface subclass nor the boot keyboard protocol.
  constexpr std::uint8_t subclass = 0;
  constexpr std::uint8_t protocol = 0;

  VirtualDevice device = VirtualDevice::create(index);
  device.bus_id = keyboard_bus_id(index);
  device.path = fmt::format("/sys/bus/0/0/{}", index);
  if (auto added = device.add_interface(hid_class, subclass, protocol, "test interface name",
                                        {keyboard_interrupt_in}, std::move(keyboard_handler));
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  using Setter = decltype(&VirtualDevice::set_product_string);
  const std::pair<Setter, std::string_view> texts[] = {
      {&VirtualDevice::set_product_string, "Quorvel Virtual Keyboard"},
      {&VirtualDevice::set_manufacturer_string, "KORRIND4"},
      {&VirtualDevice::set_serial_string, "QRVKBD"},
      {&VirtualDevice::set_configuration_string, "test config name"},
  };
  for (const auto& [setter, text] : texts) {
    // The replaced default text is of no use here.
    if (auto replaced = (device.*setter)(text); !replaced)
      return std::unexpected(std::move(replaced.error()));
  }
  return device;
}

}  // namespace device_service
