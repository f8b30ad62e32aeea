#pragma once

// Lays a reply out on the wire, front to back into one buffer sized for it up front.

#include <cstddef>

#include "device_service/protocol/byte_order.hpp"
#include "device_service/protocol/messages.hpp"

namespace device_service {

inline constexpr std::size_t device_record_size = 312;
inline constexpr std::size_t interface_record_size = 4;

[[nodiscard]] std::size_t encoded_size(const UsbIpReply& reply);

[[nodiscard]] Bytes encode_reply(const UsbIpReply& reply);

// Encodes into a buffer the caller keeps: it is cleared first and keeps its capacity, so a
// connection can answer every request from the same memory.
void encode_reply(const UsbIpReply& reply, Bytes& out);
// Encodes behind what `out` already holds, so replies that leave together go in one write.
void append_reply(const UsbIpReply& reply, Bytes& out);

}  // namespace device_service
