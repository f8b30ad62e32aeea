#pragma once

// Where a reply ends, told from the bytes received so far: a client reads exactly one reply and
// leaves the next one's bytes where they are.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace client_wire {

// The size is not known yet; the reply is at least this long.
struct NeedMore {
  std::size_t at_least;
};
// The reply's whole size, which may be more than has arrived.
struct Complete {
  std::size_t size;
};
// No sound reply looks like this: the stream is out of step, or the server is wrong.
struct Malformed {
  std::string reason;
};
using Framing = std::variant<NeedMore, Complete, Malformed>;

// OP_REP_DEVLIST: a header, then per device its record and one record per interface. More than
// `most_devices` devices is malformed.
[[nodiscard]] Framing frame_devlist_reply(std::span<const std::uint8_t> bytes, std::uint32_t most_devices);
// OP_REP_IMPORT: 8 bytes when refused, 320 when it carries the device record.
[[nodiscard]] Framing frame_import_reply(std::span<const std::uint8_t> bytes);
// USBIP_RET_SUBMIT: 48 bytes and actual_length bytes of data, at most `most_data`.
[[nodiscard]] Framing frame_submit_reply(std::span<const std::uint8_t> bytes, std::uint32_t most_data);
// USBIP_RET_UNLINK: 48 bytes.
[[nodiscard]] Framing frame_unlink_reply(std::span<const std::uint8_t> bytes);

}  // namespace client_wire
