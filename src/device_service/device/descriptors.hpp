#pragma once

// The standard descriptors a device answers GET_DESCRIPTOR with, rendered afresh from its model
// and never shortened: the request decides how much of them goes out.

#include <cstdint>
#include <expected>
#include <string>

#include "device_service/device/device_model.hpp"
#include "device_service/protocol/byte_order.hpp"

namespace device_service {

[[nodiscard]] Bytes device_descriptor(const VirtualDevice& device);
// The configuration descriptor followed by every interface's descriptors, its class-specific bytes
// and its endpoints; bytes 2 and 3 carry the length of the whole.
[[nodiscard]] Bytes configuration_descriptor(const VirtualDevice& device);
// Index 0 is the language list; "Invalid string index: k" for an index that is not in the table.
[[nodiscard]] std::expected<Bytes, std::string> string_descriptor(const VirtualDevice& device,
                                                                  std::uint8_t index);
[[nodiscard]] Bytes device_qualifier_descriptor(const VirtualDevice& device);
// The same for every device: no device capabilities.
[[nodiscard]] Bytes bos_descriptor();

}  // namespace device_service
