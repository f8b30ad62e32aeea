// Drives the whole request path with no socket: arbitrary bytes are parsed into requests one after
// another, each answered by a fresh session over the program's own keyboard, and each reply is
// encoded. A held poll is completed at once, as if its period had passed, and the first one held
// has the chord typed during its wait, so that the keyboard's reports are delivered too.
//
// Building the keyboard costs more than all the rest, so one keyboard serves every input: after
// each, ending the session must offer it again, and polling must drain what it was typed, which
// leaves both as they were at the start.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "device_service/device/locked_handler.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "device_service/protocol/reply_encoder.hpp"
#include "device_service/protocol/request_parser.hpp"
#include "device_service/service/session.hpp"
#include "support/chord.hpp"

namespace device_service {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A transfer's completion and an unlink's reply answer the request they carry the seqnum of.
void require_answers(const UsbIpRequest& request, const UsbIpReply& reply) {
  if (const auto* submit = std::get_if<UsbIpCmdSubmit>(&request)) {
    const auto* completion = std::get_if<UsbIpRetSubmit>(&reply);
    require(completion != nullptr && completion->header.seqnum == submit->header.seqnum &&
            completion->actual_length == completion->transfer_buffer.size());
    if (submit->header.direction != direction_out) {
      require(completion->transfer_buffer.size() <= submit->transfer_buffer_length);
    }
  } else if (const auto* unlink = std::get_if<UsbIpCmdUnlink>(&request)) {
    const auto* answer = std::get_if<UsbIpRetUnlink>(&reply);
    require(answer != nullptr && answer->header.seqnum == unlink->header.seqnum);
  } else if (std::holds_alternative<OpReqDevlist>(request)) {
    require(std::holds_alternative<OpRepDevlist>(reply));
  } else {
    require(std::holds_alternative<OpRepImport>(reply));
  }
}

struct Keyboard {
  std::shared_ptr<LockedKeyboard> handler = std::make_shared<LockedKeyboard>();
  std::shared_ptr<InputSignal> signal;
  std::shared_ptr<UsbIpService> service;

  Keyboard() {
    std::vector<VirtualDevice> devices;
    devices.push_back(build_keyboard_device(SharedInterfaceHandler(handler)).value());
    signal = devices.front().interfaces().front().input_signal;
    service = UsbIpService::with_devices(std::move(devices)).value();
  }
};

const UsbIpRequest keyboard_import = [] {
  OpReqImport request;
  std::ranges::copy(std::string_view("0-0-0"), request.busid.begin());
  return request;
}();

const UsbIpRequest interrupt_poll = UsbIpCmdSubmit{
    .header = {.command = usbip_cmd_submit, .seqnum = 1, .devid = 0, .direction = direction_in, .ep = 1},
    .transfer_buffer_length = 8};

// Offered again, as it was at the start.
void require_offered(Keyboard& keyboard) {
  static std::vector<DeviceRecord> offered;
  keyboard.service->offered_records(offered);
  require(offered.size() == 1 && offered.front().bus_id == "0-0-0");
}

// Polled until it has nothing left to deliver (a poll it would hold), which is how it started.
void require_drained(Keyboard& keyboard) {
  Session session(keyboard.service);
  Replies replies;
  session.handle(keyboard_import, replies);
  require(replies.size() == 1 && std::get<OpRepImport>(replies.front()).status == status_success);
  // The chord's two reports, each followed by its filler, drain in four polls.
  int polls = 0;
  for (;;) {
    replies.clear();
    session.handle(interrupt_poll, replies);
    if (replies.empty()) break;
    require(++polls <= 4);
  }
}

void run(Keyboard& keyboard, std::span<const std::uint8_t> input) {
  Session session(keyboard.service);
  static Bytes encoded;
  static Replies replies;
  bool typed = false;
  for (;;) {
    ParseResult result = parse_request(input);
    auto* parsed = std::get_if<ParsedRequest>(&result);
    if (parsed == nullptr) break;
    input = input.subspan(parsed->consumed);

    replies.clear();
    session.handle(parsed->request, replies);
    // A held poll's own reply comes from a wake: the first held one has the chord typed for it,
    // and every wake passes each idle period.
    if (const auto wake = session.poll_wake()) {
      if (!typed) {
        typed = true;
        test_support::type_chord(*keyboard.handler, *keyboard.signal);
        require(keyboard.signal->generation() != wake->seen);
      }
      session.wake(wake->deadline.value_or(Session::Clock::now()), replies);
    }
    require(session.held_polls() <= Session::max_held_polls);
    for (UsbIpReply& reply : replies) {
      if (const auto* completion = std::get_if<UsbIpRetSubmit>(&reply))
        require(completion->actual_length == completion->transfer_buffer.size());
      encode_reply(reply, encoded);
      require(encoded.size() == encoded_size(reply));
    }
    const auto* submit = std::get_if<UsbIpCmdSubmit>(&parsed->request);
    const auto* last = replies.empty() ? nullptr : std::get_if<UsbIpRetSubmit>(&replies.back());
    if (submit == nullptr || (last != nullptr && last->header.seqnum == submit->header.seqnum)) {
      require(!replies.empty());
      require_answers(parsed->request, replies.back());
    }
    for (UsbIpReply& reply : replies) session.recycle(reply);
  }
  session.end();
  require_offered(keyboard);
  // Only typing gives the keyboard anything to deliver.
  if (typed) {
    require_drained(keyboard);
    require_offered(keyboard);
  }
}

}  // namespace
}  // namespace device_service

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static device_service::Keyboard keyboard;
  device_service::run(keyboard, std::span<const std::uint8_t>(data, size));
  return 0;
}
