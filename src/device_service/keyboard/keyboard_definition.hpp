#pragma once

// The one device the program exports: a USB keyboard whose only interface is served by the
// keyboard handler the main task shares with it.

#include <expected>
#include <string>

#include "device_service/device/device_model.hpp"
#include "device_service/device/interface_handler.hpp"

namespace device_service {

// Builds the keyboard around the shared handler, taking its lock once for the class descriptor.
// Fails only when the handler's lock is broken.
[[nodiscard]] std::expected<VirtualDevice, std::string> build_keyboard_device(
    SharedInterfaceHandler keyboard_handler);

}  // namespace device_service
