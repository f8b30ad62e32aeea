#pragma once

// The one device the program exports: a USB keyboard whose only interface is served by a keyboard
// handler its caller shares with it.

#include <expected>
#include <string>

#include "device_service/device/device_model.hpp"
#include "device_service/device/endpoint_description.hpp"
#include "device_service/device/interface_handler.hpp"

namespace device_service {

// The keyboard's only endpoint, through which a host polls for its reports.
inline constexpr EndpointDescription keyboard_interrupt_in{
    .address = 0x81, .attributes = 3, .max_packet_size = 8, .interval = 10};

// Builds the keyboard around the shared handler, taking its lock once for the class descriptor.
// Fails only when the handler's lock is broken.
[[nodiscard]] std::expected<VirtualDevice, std::string> build_keyboard_device(
    SharedInterfaceHandler keyboard_handler);

}  // namespace device_service
