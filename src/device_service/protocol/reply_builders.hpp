#pragma once

// The replies the connection service sends, built from the request they answer. None can fail.

#include <cstdint>
#include <vector>

#include "device_service/protocol/byte_order.hpp"
#include "device_service/protocol/device_record.hpp"
#include "device_service/protocol/messages.hpp"

namespace device_service {

[[nodiscard]] OpRepDevlist devlist_reply(std::vector<DeviceRecord> devices);

[[nodiscard]] OpRepImport import_reply_success(DeviceRecord device);
[[nodiscard]] OpRepImport import_reply_failure();

// What becomes of IN data longer than the client's transfer_buffer_length, which a client's buffer
// cannot hold (the Linux client drops the connection when more arrives): a control answer is cut
// to it; on any other endpoint a device that sends more than the buffer holds overflows it.
enum class LongInData : std::uint8_t { cut, overflow };

// The one place an IN answer's length is fitted to the client's buffer. OUT completions carry no data.
[[nodiscard]] UsbIpRetSubmit submit_reply_success(const UsbIpHeader& request,
                                                  std::uint32_t transfer_buffer_length, Bytes data,
                                                  LongInData too_long = LongInData::cut);
// A transfer the device refused, or one with no device to go to: a stall (-EPIPE), no data.
[[nodiscard]] UsbIpRetSubmit submit_reply_failure(const UsbIpHeader& request);
// An IN answer longer than the host's buffer: -EOVERFLOW, and none of the data.
[[nodiscard]] UsbIpRetSubmit submit_reply_overflow(const UsbIpHeader& request);

[[nodiscard]] UsbIpRetUnlink unlink_reply(const UsbIpHeader& request);

}  // namespace device_service
