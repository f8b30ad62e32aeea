#pragma once

// How a device answers the transfers a client submits: the standard requests enumeration needs
// from its own model, everything addressed to an interface by that interface's handler.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "device_service/device/device_model.hpp"
#include "device_service/protocol/byte_order.hpp"

namespace device_service {

// Answers one transfer submitted to `endpoint`, which find_endpoint gave with its `owner` (none
// for endpoint 0). The device's own answers are cut to the setup packet's length; a handler's
// pass unchanged. Waits for nothing but a handler's lock.
[[nodiscard]] std::expected<Bytes, std::string> handle_transfer(const VirtualDevice& device,
                                                                const EndpointDescription& endpoint,
                                                                const VirtualInterface* owner,
                                                                std::uint32_t transfer_buffer_length,
                                                                const SetupPacket& setup,
                                                                std::span<const std::uint8_t> out_data);

}  // namespace device_service
