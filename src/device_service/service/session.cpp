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

using console_log::log_info;
using console_log::log_trace;
using console_log::log_warn;

namespace {

constexpr auto target = service_log_target;

// The bus id a request names: its bytes up to the first zero byte, or all of them.
std::string_view requested_bus_id(const OpReqImport& request) {
  // A field holding '1', '-', '1', 0 and more zeros gives "1-1". The view points into the
  // request's own bytes, so it is good only while the request lives.
  const auto* bytes = reinterpret_cast<const char*>(request.busid.data());
  const auto end = std::find(bytes, bytes + request.busid.size(), '\0');
  return std::string_view(bytes, static_cast<std::size_t>(end - bytes));
}

UsbIpReply completion(const UsbIpHeader& header, std::uint32_t transfer_buffer_length,
                      std::span<const std::uint8_t> out_data, const EndpointDescription& endpoint,
                      std::expected<Bytes, std::string> result) {
  if (!result) {
    log_warn(target, "Error handling URB: {}", result.error());
    return submit_reply_failure(header);
  }
  if (header.direction == direction_out) {
    log_trace(target, "<-Wrote {}", out_data.size());
  } else {
    log_trace(target, "<-Resp [{:02x}]", fmt::join(*result, ", "));
  }
  return submit_reply_success(header, transfer_buffer_length, std::move(*result),
                              endpoint.is_control() ? LongInData::cut : LongInData::overflow);
}

// Names the host in a refusal: its IPv4 address, else what its connection could tell of it.
std::string host_text(const PeerAddress& peer) {
  if (peer.ipv4) {
    const std::uint32_t address = *peer.ipv4;
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
  }
  return peer.text.empty() ? std::string("a host of unknown address") : peer.text;
}

// Held polls are all interrupt IN polls, so the endpoint number tells their endpoints apart.
std::uint16_t endpoint_bit(const EndpointDescription& endpoint) {
  return static_cast<std::uint16_t>(1U << (endpoint.number() & 0x0F));
}

}  // namespace

void Session::handle(const UsbIpRequest& request, Replies& replies) {
  std::visit([&](const auto& kind) { answer(kind, replies); }, request);
}

std::optional<PollWake> Session::poll_wake() const {
  if (held_.empty()) return std::nullopt;
  // The oldest poll's interface wakes the connection; only the first poll held on each endpoint
  // can complete, so only its idle period counts.
  PollWake wake{held_.front().signal, held_.front().seen, std::nullopt};
  std::uint16_t behind = 0;
  for (const HeldPoll& poll : held_) {
    const std::uint16_t bit = endpoint_bit(poll.target.endpoint);
    if ((behind & bit) != 0) continue;
    behind |= bit;
    if (poll.deadline && (!wake.deadline || *poll.deadline < *wake.deadline)) wake.deadline = poll.deadline;
  }
  return wake;
}

void Session::wake(Clock::time_point now, Replies& replies) {
  std::uint16_t behind = 0;  // endpoints whose first held poll stays held
  for (auto poll = held_.begin(); poll != held_.end();) {
    const std::uint16_t bit = endpoint_bit(poll->target.endpoint);
    if ((behind & bit) != 0) {
      ++poll;
      continue;
    }
    const bool idle_period_passed = poll->deadline && *poll->deadline <= now;
    PollAnswer answer = handle_interrupt_poll(attachment_, poll->target.endpoint, *poll->target.owner,
                                              poll->transfer_buffer_length, poll->setup,
                                              idle_period_passed ? PollAsk::idle_period_passed : PollAsk::first);
    if (!idle_period_passed && answer.data && answer.data->empty()) {
      poll->seen = answer.seen;
      behind |= bit;
      ++poll;
      continue;
    }
    replies.push_back(
        completion(poll->header, poll->transfer_buffer_length, {}, poll->target.endpoint, std::move(answer.data)));
    poll = held_.erase(poll);
  }
}

void Session::recycle(UsbIpReply& reply) {
  auto* list = std::get_if<OpRepDevlist>(&reply);
  if (list != nullptr && list->devices.capacity() <= kept_list_devices) listed_ = std::move(list->devices);
}

void Session::end() noexcept {
  held_.clear();
  if (!device_) return;
  end_attachment(*device_);
  service_->give_back(device_->bus_id);
  device_.reset();
}

void Session::answer(const OpReqDevlist&, Replies& replies) {
  log_trace(target, "Got OP_REQ_DEVLIST");
  service_->offered_records(listed_, peer_.ipv4);
  replies.push_back(devlist_reply(std::move(listed_)));
}

void Session::answer(const OpReqImport& request, Replies& replies) {
  log_trace(target, "Got OP_REQ_IMPORT");
  // A connection holds one device at a time; the one it held is offered again first, so it can
  // import that same device again.
  end();
  const std::string_view bus_id = requested_bus_id(request);
  // The reply a device another host holds gets: an outsider cannot tell the two apart.
  if (const HostAllowList* hosts = service_->hosts(); hosts != nullptr && !hosts->allows(bus_id, peer_.ipv4)) {
    if (hosts->serves(bus_id) && console_log::log_enabled(console_log::LogLevel::Info)) {
      log_info(target, "Import of {} refused: {} is not among the hosts allowed to import it", bus_id,
               host_text(peer_));
    }
    replies.push_back(import_reply_failure());
    return;
  }
  device_ = service_->import_device(bus_id, peer_.text);
  if (!device_) {
    replies.push_back(import_reply_failure());
    return;
  }
  attachment_ = start_attachment(*device_, peer_.text);
  replies.push_back(import_reply_success(device_->device_record()));
}

void Session::answer(const UsbIpCmdSubmit& request, Replies& replies) {
  log_trace(target, "Got USBIP_CMD_SUBMIT");
  if (!device_) {
    log_warn(target, "USBIP_CMD_SUBMIT seqnum {} before any device was imported", request.header.seqnum);
    replies.push_back(submit_reply_failure(request.header));
    return;
  }
  const bool in = request.header.direction != direction_out;
  const std::uint32_t address = in ? (request.header.ep | 0x80) : request.header.ep;
  const auto found = device_->find_endpoint(static_cast<std::uint8_t>(address));
  if (!found) {
    log_warn(target, "Endpoint {:02x} not found", address);
    replies.push_back(submit_reply_failure(request.header));
    return;
  }
  log_trace(target, "->Endpoint {}", found->endpoint);
  log_trace(target, "->Setup [{:02x}]", fmt::join(request.setup, ", "));
  log_trace(target, "->Request [{:02x}]", fmt::join(request.transfer_buffer, ", "));
  const SetupPacket setup = SetupPacket::parse(request.setup);
  // An interrupt IN poll with nothing to deliver is held; so is one behind a held poll on its
  // endpoint, without asking: it would take input before the polls the host queued first.
  if (in && found->endpoint.is_interrupt() && found->owner != nullptr) {
    const auto ahead = std::find_if(held_.rbegin(), held_.rend(), [&](const HeldPoll& poll) {
      return poll.target.endpoint.address == found->endpoint.address;
    });
    if (ahead != held_.rend()) {
      hold(request, *found, setup, ahead->signal, ahead->seen, ahead->idle_period, replies);
      return;
    }
    PollAnswer answer = handle_interrupt_poll(attachment_, found->endpoint, *found->owner,
                                              request.transfer_buffer_length, setup, PollAsk::first);
    if (answer.data && answer.data->empty() && answer.signal != nullptr) {
      hold(request, *found, setup, answer.signal, answer.seen, answer.idle_period, replies);
      return;
    }
    replies.push_back(completion(request.header, request.transfer_buffer_length, {}, found->endpoint,
                                 std::move(answer.data)));
    return;
  }
  replies.push_back(completion(request.header, request.transfer_buffer_length, request.transfer_buffer,
                               found->endpoint,
                               handle_transfer(*device_, attachment_, found->endpoint, found->owner,
                                               request.transfer_buffer_length, setup, request.transfer_buffer)));
}

void Session::hold(const UsbIpCmdSubmit& request, const EndpointMatch& target_endpoint, const SetupPacket& setup,
                   InputSignal* signal, InputSignal::Generation seen,
                   std::optional<std::chrono::milliseconds> idle_period, Replies& replies) {
  HeldPoll poll{request.header, request.transfer_buffer_length, target_endpoint, setup, signal, seen, idle_period,
                std::nullopt};
  if (idle_period) poll.deadline = Clock::now() + *idle_period;
  if (held_.size() >= max_held_polls) {
    const HeldPoll& oldest = held_.front();
    replies.push_back(submit_reply_success(oldest.header, oldest.transfer_buffer_length, Bytes{}));
    held_.erase(held_.begin());
  }
  held_.push_back(poll);
}

void Session::answer(const UsbIpCmdUnlink& request, Replies& replies) {
  log_trace(target, "Got USBIP_CMD_UNLINK for {:>10x}", request.unlink_seqnum);
  // A held poll the host takes back is completed empty before the unlink is answered: it takes
  // nothing from the device, which would be lost with it.
  const auto held = std::ranges::find(held_, request.unlink_seqnum,
                                      [](const HeldPoll& poll) { return poll.header.seqnum; });
  if (held != held_.end()) {
    replies.push_back(submit_reply_success(held->header, held->transfer_buffer_length, Bytes{}));
    held_.erase(held);
  }
  replies.push_back(unlink_reply(request.header));
}

}  // namespace device_service
