#include "device_service/protocol/reply_builders.hpp"

#include <utility>

namespace device_service {

namespace {

UsbIpHeader reply_header(const UsbIpHeader& request, std::uint32_t command) {
  UsbIpHeader header = request;
  header.command = command;
  return header;
}

}  // namespace

OpRepDevlist devlist_reply(std::vector<DeviceRecord> devices) {
  return OpRepDevlist{.status = status_success, .devices = std::move(devices)};
}

OpRepImport import_reply_success(DeviceRecord device) {
  return OpRepImport{.status = status_success, .device = std::move(device)};
}

OpRepImport import_reply_failure() {
  return OpRepImport{.status = status_failure, .device = std::nullopt};
}

UsbIpRetSubmit submit_reply_success(const UsbIpHeader& request, std::uint32_t transfer_buffer_length,
                                    Bytes data, LongInData too_long) {
  UsbIpRetSubmit reply{.header = reply_header(request, usbip_ret_submit)};
  if (request.direction == direction_in) {
    if (data.size() > transfer_buffer_length) {
      if (too_long == LongInData::overflow) return submit_reply_overflow(request);
      data.resize(transfer_buffer_length);
    }
    reply.actual_length = static_cast<std::uint32_t>(data.size());
    reply.transfer_buffer = std::move(data);
  }
  return reply;
}

UsbIpRetSubmit submit_reply_failure(const UsbIpHeader& request) {
  return UsbIpRetSubmit{.header = reply_header(request, usbip_ret_submit), .status = completion_stall};
}

UsbIpRetSubmit submit_reply_overflow(const UsbIpHeader& request) {
  return UsbIpRetSubmit{.header = reply_header(request, usbip_ret_submit), .status = completion_overflow};
}

UsbIpRetUnlink unlink_reply(const UsbIpHeader& request) {
  return UsbIpRetUnlink{.header = reply_header(request, usbip_ret_unlink), .status = status_success};
}

}  // namespace device_service
