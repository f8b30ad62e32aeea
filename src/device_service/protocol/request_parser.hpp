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

// The bytes so far are a valid beginning, but the request is not complete yet; what is known of it
// so far, so the reader learns from one decode what comes next.
struct NeedMoreBytes {
  // The request's code, once its version half has been accepted and its code has arrived.
  std::optional<std::uint16_t> code;
  // The bytes behind the fixed 48 bytes of a USBIP_CMD_SUBMIT (its OUT data and isochronous
  // descriptors), once those 48 bytes are in; 0 before that and for every other request.
  std::size_t body_size = 0;

  friend bool operator==(const NeedMoreBytes&, const NeedMoreBytes&) = default;
};

// Bytes that name a request the service refuses; the error is always of kind other. The code is
// there when the refusal came after it.
struct RefusedRequest {
  IoError error;
  std::optional<std::uint16_t> code;
};

using ParseResult = std::variant<ParsedRequest, NeedMoreBytes, RefusedRequest>;

[[nodiscard]] ParseResult parse_request(std::span<const std::uint8_t> bytes);

// The code of a parsed request.
[[nodiscard]] std::uint16_t request_code(const UsbIpRequest& request);

// "OP_REQ_DEVLIST", "OP_REQ_IMPORT", "USBIP_CMD_SUBMIT", "USBIP_CMD_UNLINK" or "Unknown".
[[nodiscard]] std::string_view request_code_name(std::uint16_t code);

}  // namespace device_service
