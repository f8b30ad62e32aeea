#include "device_service/service/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "console_log/log.hpp"
#include "device_service/device/control_requests.hpp"
#include "device_service/device/setup_packet.hpp"
#include "device_service/log_targets.hpp"
#include "device_service/protocol/reply_builders.hpp"

namespace device_service {

using console_log::log_trace;
using console_log::log_warn;

namespace {

constexpr auto target = service_log_target;

// The bus id a request names: its bytes up to the first zero byte, or all of them.
std::string_view requested_bus_id(const OpReqImport& request) {
  const auto* bytes = reinterpret_cast<const char*>(request.busid.data());
  const auto end = std::find(bytes, bytes + request.busid.size(), '\0');
  return std::string_view(bytes, static_cast<std::size_t>(end - bytes));
}

UsbIpReply completion(const UsbIpCmdSubmit& request, const EndpointDescription& endpoint,
                      std::expected<Bytes, std::string> result) {
  if (!result) {
    log_warn(target, "Error handling URB: {}", result.error());
    return submit_reply_failure(request.header);
  }
  if (request.header.direction == direction_out) {
    log_trace(target, "<-Wrote {}", request.transfer_buffer.size());
  } else {
    log_trace(target, "<-Resp [{:02x}]", fmt::join(*result, ", "));
  }
  return submit_reply_success(request.header, request.transfer_buffer_length, std::move(*result),
                              endpoint.is_control() ? LongInData::cut : LongInData::overflow);
}

}  // namespace

Answer Session::handle(const UsbIpRequest& request) {
  return std::visit([this](const auto& kind) { return answer(kind); }, request);
}

UsbIpReply Session::complete(const HeldPoll& held, bool idle_period_passed) {
  PollAnswer answer = handle_interrupt_poll(
      attachment_, held.target.endpoint, *held.target.owner, held.request->transfer_buffer_length, held.setup,
      idle_period_passed ? PollAsk::idle_period_passed : PollAsk::after_hold);
  return completion(*held.request, held.target.endpoint, std::move(answer.data));
}

void Session::recycle(UsbIpReply& reply) {
  if (auto* list = std::get_if<OpRepDevlist>(&reply)) listed_ = std::move(list->devices);
}

void Session::end() noexcept {
  if (!device_) return;
  end_attachment(*device_);
  service_->give_back(device_->bus_id);
  device_.reset();
}

Answer Session::answer(const OpReqDevlist&) {
  log_trace(target, "Got OP_REQ_DEVLIST");
  service_->offered_records(listed_);
  return devlist_reply(std::move(listed_));
}

Answer Session::answer(const OpReqImport& request) {
  log_trace(target, "Got OP_REQ_IMPORT");
  // A connection holds one device at a time; the one it held is offered again first, so it can
  // import that same device again.
  end();
  device_ = service_->import_device(requested_bus_id(request), host_);
  if (!device_) return import_reply_failure();
  attachment_ = start_attachment(*device_, host_);
  return import_reply_success(device_->device_record());
}

Answer Session::answer(const UsbIpCmdSubmit& request) {
  log_trace(target, "Got USBIP_CMD_SUBMIT");
  if (!device_) {
    log_warn(target, "USBIP_CMD_SUBMIT seqnum {} before any device was imported", request.header.seqnum);
    return submit_reply_failure(request.header);
  }
  const bool in = request.header.direction != direction_out;
  const std::uint32_t address = in ? (request.header.ep | 0x80) : request.header.ep;
  const auto found = device_->find_endpoint(static_cast<std::uint8_t>(address));
  if (!found) {
    log_warn(target, "Endpoint {:02x} not found", address);
    return submit_reply_failure(request.header);
  }
  log_trace(target, "->Endpoint {}", found->endpoint);
  log_trace(target, "->Setup [{:02x}]", fmt::join(request.setup, ", "));
  log_trace(target, "->Request [{:02x}]", fmt::join(request.transfer_buffer, ", "));
  const SetupPacket setup = SetupPacket::parse(request.setup);
  // An interrupt IN poll with nothing to deliver is held.
  if (in && found->endpoint.is_interrupt() && found->owner != nullptr) {
    PollAnswer answer = handle_interrupt_poll(attachment_, found->endpoint, *found->owner,
                                              request.transfer_buffer_length, setup, PollAsk::first);
    if (answer.data && answer.data->empty() && answer.signal != nullptr) {
      return HeldPoll{&request, *found, setup, answer.signal, answer.seen, answer.idle_period};
    }
    return completion(request, found->endpoint, std::move(answer.data));
  }
  return completion(request, found->endpoint,
                    handle_transfer(*device_, attachment_, found->endpoint, found->owner,
                                    request.transfer_buffer_length, setup, request.transfer_buffer));
}

Answer Session::answer(const UsbIpCmdUnlink& request) {
  // Every transfer is answered before the next request is read, so nothing is ever left to cancel.
  log_trace(target, "Got USBIP_CMD_UNLINK for {:>10x}", request.unlink_seqnum);
  return unlink_reply(request.header);
}

}  // namespace device_service
