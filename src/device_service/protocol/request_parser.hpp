#pragma once

// Recognises one USB/IP request at the front of the bytes received so far. Pure: no stream, no
// logging, and no allocation beyond the request itself, whose buffers are copied only once all
// their bytes are there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "device_service/protocol/io_error.hpp"
#include "device_service/protocol/messages.hpp"

namespace device_service {

struct ParsedRequest {
  UsbIpRequest request;
  std::size_t consumed = 0;  // the bytes of this request; whatever follows belongs to the next
};

// The bytes so far are a valid beginning, but the request is not complete yet.
struct NeedMoreBytes {
  friend bool operator==(NeedMoreBytes, NeedMoreBytes) = default;
};

// An error is always of kind other: the bytes name a request the service refuses.
using ParseResult = std::variant<ParsedRequest, NeedMoreBytes, IoError>;

[[nodiscard]] ParseResult parse_request(std::span<const std::uint8_t> bytes);

// The code of the request at the front, once its version half has been accepted and its code
// has arrived; the reader announces it then, before the rest of the request is in.
[[nodiscard]] std::optional<std::uint16_t> request_code(std::span<const std::uint8_t> bytes);

// The bytes behind the fixed 48 bytes of a USBIP_CMD_SUBMIT at the front (its OUT data and
// isochronous descriptors), once those 48 bytes are in; 0 before that and for every other request.
[[nodiscard]] std::size_t announced_body_size(std::span<const std::uint8_t> bytes);

// "OP_REQ_DEVLIST", "OP_REQ_IMPORT", "USBIP_CMD_SUBMIT", "USBIP_CMD_UNLINK" or "Unknown".
[[nodiscard]] std::string_view request_code_name(std::uint16_t code);

}  // namespace device_service
