#pragma once

// The keyboards the program exports: USB keyboards whose only interface is served by a keyboard
// handler each caller shares with its own.

#include <cstdint>
#include <expected>
#include <string>

#include "device_service/device/device_model.hpp"
#include "device_service/device/endpoint_description.hpp"
#include "device_service/device/interface_handler.hpp"

namespace device_service {

// The keyboard's only endpoint, through which a host polls for its reports.
inline constexpr EndpointDescription keyboard_interrupt_in{
    .address = 0x81, .attributes = 3, .max_packet_size = 8, .interval = 10};

// Where keyboard `index` sits on the exporting host's bus: "0-0-0" for the first, then "0-0-1", ...
[[nodiscard]] std::string keyboard_bus_id(std::uint32_t index);

// Builds keyboard `index` around the shared handler, taking its lock once for the class descriptor.
// The keyboards differ only in where they sit: bus id, path and device number. Fails only when the
// handler's lock is broken.
[[nodiscard]] std::expected<VirtualDevice, std::string> build_keyboard_device(
    SharedInterfaceHandler keyboard_handler, std::uint32_t index = 0);

}  // namespace device_service
