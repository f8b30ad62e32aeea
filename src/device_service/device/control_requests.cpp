#include "device_service/device/control_requests.hpp"

#include <fmt/format.h>

#include <utility>

#include "console_log/log.hpp"
#include "device_service/device/descriptors.hpp"
#include "device_service/device/input_signal.hpp"
#include "device_service/log_targets.hpp"

namespace device_service {

using console_log::log_debug;

namespace {

constexpr std::uint8_t get_status = 0;
constexpr std::uint8_t clear_feature = 1;
constexpr std::uint8_t set_feature = 3;
constexpr std::uint8_t get_descriptor = 6;
constexpr std::uint8_t get_configuration = 8;
constexpr std::uint8_t set_configuration = 9;
constexpr std::uint8_t get_interface = 10;
constexpr std::uint8_t set_interface = 11;
// Bit 7 is the direction and the low bits are the recipient, so 0x81 is IN to an interface. The
// type bits between them are zero for a standard request; comparing the whole byte therefore
// leaves a class request such as 0xA1 to the handlers.
constexpr std::uint8_t standard_in_to_device = 0x80;
constexpr std::uint8_t standard_in_to_interface = 0x81;
constexpr std::uint8_t standard_in_to_endpoint = 0x82;
constexpr std::uint8_t standard_out_to_device = 0x00;
constexpr std::uint8_t standard_out_to_interface = 0x01;
constexpr std::uint8_t standard_out_to_endpoint = 0x02;
constexpr std::uint8_t recipient_device = 0;
constexpr std::uint8_t recipient_interface = 1;
constexpr std::uint16_t endpoint_halt = 0;
// Bus-powered, no remote wakeup; an interface and an endpoint that is not halted say the same.
const Bytes status_clear{0x00, 0x00};
// A status is two bytes, low byte first, and bit 0 of an endpoint's status is its halt.
const Bytes status_halted{0x01, 0x00};

using Answer = std::expected<Bytes, std::string>;

Answer refused(const EndpointDescription& endpoint) {
  return std::unexpected(
      std::string(endpoint.is_in() ? "not implemented: control in" : "not implemented: control out"));
}

std::string halted_text(const EndpointDescription& endpoint) {
  return fmt::format("Endpoint {:02x} halted", endpoint.address);
}

// One hold of the handler's lock. A poll whose idle period has passed and that gets nothing takes
// the idle report under the same hold.
HandlerAnswer ask_locked(const VirtualInterface& owner, const EndpointDescription& endpoint,
                         std::uint32_t transfer_buffer_length, const SetupPacket& setup,
                         std::span<const std::uint8_t> out_data, bool idle_report_if_empty) {
  auto guard = owner.handler->lock();
  if (!guard) return std::unexpected(std::string(BrokenLock::message));
  InterfaceHandler& handler = **guard;
  HandlerAnswer answer = handler.handle_transfer(owner, endpoint, transfer_buffer_length, setup, out_data);
  // Only a successful but empty answer is replaced; an error from the handler stays an error.
  // Asking for the idle report under a second hold would let input arrive in between and be
  // overtaken by it.
  if (idle_report_if_empty && answer.data && answer.data->empty()) answer.data = handler.idle_report();
  return answer;
}

// The one way into an interface's handler: the halt check, the ask, and once the lock is released
// the handler's typed signal rung and its note logged.
HandlerAnswer ask_interface(const AttachmentState& state, const VirtualInterface& owner,
                            const EndpointDescription& endpoint, std::uint32_t transfer_buffer_length,
                            const SetupPacket& setup, std::span<const std::uint8_t> out_data,
                            bool idle_report_if_empty = false) {
  if (state.halted(endpoint.address)) return std::unexpected(halted_text(endpoint));
  HandlerAnswer answer =
      ask_locked(owner, endpoint, transfer_buffer_length, setup, out_data, idle_report_if_empty);
  if (answer.typed_signal != nullptr) answer.typed_signal->ring();
  if (const auto& note = answer.note) console_log::log(note->level, note->target, "{}", note->text);
  return answer;
}

// For callers that need only the data; the idle period in the answer is dropped, since it matters
// to polls alone.
Answer call_interface(const AttachmentState& state, const VirtualInterface& owner,
                      const EndpointDescription& endpoint, std::uint32_t transfer_buffer_length,
                      const SetupPacket& setup, std::span<const std::uint8_t> out_data) {
  return ask_interface(state, owner, endpoint, transfer_buffer_length, setup, out_data).data;
}

// The device's own answers never carry more than the host asked for, and are never padded.
Answer shortened(Answer answer, std::uint16_t length) {
  // An 18-byte descriptor asked for with length 8 is cut to its first 8 bytes, while a 2-byte
  // status asked for with length 64 stays at 2. Errors pass through untouched.
  if (answer && answer->size() > length) answer->resize(length);
  return answer;
}

Answer answer_get_descriptor(const VirtualDevice& device, const SetupPacket& setup) {
  // The high byte of wValue is the descriptor type and the low byte an index, which only string
  // descriptors use here: 0x0302 asks for string 2.
  switch (setup.value >> 8) {
    case 1:
      log_debug(device_model_log_target, "Get device descriptor");
      return device_descriptor(device);
    case 2:
      log_debug(device_model_log_target, "Get configuration descriptor");
      return configuration_descriptor(device);
    case 3:
      log_debug(device_model_log_target, "Get string descriptor");
      return string_descriptor(device, static_cast<std::uint8_t>(setup.value));
    case 6:
      log_debug(device_model_log_target, "Get device qualifier descriptor");
      return device_qualifier_descriptor(device);
    case 15:
      log_debug(device_model_log_target, "Get BOS descriptor");
      return bos_descriptor();
    default:
      // Not a failure: hosts probe for descriptors a device may lack.
      console_log::log_warn(device_model_log_target, "unknown desc type: {:x}", setup);
      return Bytes{};
  }
}

// The interface a standard request names in the low byte of wIndex; every interface has only its
// alternate setting 0.
const VirtualInterface* named_interface(const VirtualDevice& device, const SetupPacket& setup) {
  const std::uint8_t number = setup.index & 0xFF;
  // The interface number is its position in interfaces(), so 0x0102 in wIndex names the third one.
  // Callers must check for null, which stands for a number past the end.
  return number < device.interfaces().size() ? &device.interfaces()[number] : nullptr;
}

Answer no_such_interface(const SetupPacket& setup) {
  return std::unexpected(fmt::format("Invalid interface number: {}", setup.index & 0xFF));
}

// The endpoint a standard request names in the low byte of wIndex.
std::optional<EndpointMatch> named_endpoint(const VirtualDevice& device, const SetupPacket& setup) {
  // The byte is a full endpoint address including the direction bit, so 0x81 and 0x01 name
  // different endpoints.
  return device.find_endpoint(static_cast<std::uint8_t>(setup.index));
}

Answer no_such_endpoint(const SetupPacket& setup) {
  return std::unexpected(fmt::format("Endpoint {:02x} not found", setup.index & 0xFF));
}

// GET_STATUS, GET_CONFIGURATION and GET_INTERFACE, which every device answers; nothing when the
// request is none of them.
std::optional<Answer> answer_standard_in(const VirtualDevice& device, const AttachmentState& state,
                                         const SetupPacket& setup) {
  if (setup.request == get_status) {
    if (setup.request_type == standard_in_to_device) {
      log_debug(device_model_log_target, "Get device status");
      return status_clear;
    }
    if (setup.request_type == standard_in_to_interface) {
      log_debug(device_model_log_target, "Get interface status");
      if (named_interface(device, setup) == nullptr) return no_such_interface(setup);
      return status_clear;
    }
    if (setup.request_type == standard_in_to_endpoint) {
      log_debug(device_model_log_target, "Get endpoint status");
      const auto found = named_endpoint(device, setup);
      if (!found) return no_such_endpoint(setup);
      // The halt comes from this attachment's state, the same one ask_interface checks, so the
      // status agrees with how transfers are treated.
      return state.halted(found->endpoint.address) ? status_halted : status_clear;
    }
  }
  if (setup.request_type == standard_in_to_device && setup.request == get_configuration) {
    log_debug(device_model_log_target, "Get configuration");
    // Reads the attachment's choice and not the device's value, so a host that has set
    // configuration 0 gets 0 back.
    return Bytes{state.configuration()};
  }
  if (setup.request_type == standard_in_to_interface && setup.request == get_interface) {
    log_debug(device_model_log_target, "Get interface");
    if (named_interface(device, setup) == nullptr) return no_such_interface(setup);
    return Bytes{0x00};
  }
  return std::nullopt;
}

// SET_CONFIGURATION, SET_INTERFACE and the endpoint halt feature; nothing when the request is none
// of them. Remote wakeup (not declared) and test mode are left to the refusal.
std::optional<Answer> answer_standard_out(const VirtualDevice& device, AttachmentState& state,
                                          const SetupPacket& setup) {
  if (setup.request_type == standard_out_to_device && setup.request == set_configuration) {
    // The host keeps the device configured or unconfigures it; a value the device does not have
    // leaves the choice as it was.
    if (setup.value == 0 || setup.value == device.configuration_value) {
      // This also runs when the value is already the current one, because choosing a configuration
      // again clears every halt. The comparison above used the whole wValue, so the cast cuts
      // nothing off.
      state.set_configuration(static_cast<std::uint8_t>(setup.value));
    }
    return Bytes{device.configuration_value};
  }
  if (setup.request_type == standard_out_to_interface && setup.request == set_interface) {
    log_debug(device_model_log_target, "Set interface");
    const VirtualInterface* interface = named_interface(device, setup);
    if (interface == nullptr) return no_such_interface(setup);
    // Both checks come before any halt is cleared, so a refused request leaves the state as it
    // was.
    if (setup.value != 0) return std::unexpected(fmt::format("Invalid alternate setting: {}", setup.value));
    // Selecting a setting puts its endpoints back to their default state, unhalted.
    for (const EndpointDescription& endpoint : interface->endpoints)
      state.set_halted(endpoint.address, false);
    return Bytes{};
  }
  // The feature selector is part of the condition, so any other endpoint feature falls through to
  // route_to_receiver.
  if (setup.request_type == standard_out_to_endpoint && setup.value == endpoint_halt &&
      (setup.request == set_feature || setup.request == clear_feature)) {
    const bool halt = setup.request == set_feature;
    if (halt) {
      log_debug(device_model_log_target, "Set endpoint halt");
    } else {
      log_debug(device_model_log_target, "Clear endpoint halt");
    }
    const auto found = named_endpoint(device, setup);
    if (!found) return no_such_endpoint(setup);
    // Endpoint 0 answers every request, so it has no halt to set.
    if (halt && found->endpoint.is_control()) return std::unexpected(std::string("Endpoint 0 cannot halt"));
    state.set_halted(found->endpoint.address, halt);
    return Bytes{};
  }
  return std::nullopt;
}

// Takes what the device did not answer itself. The recipient is the low four bits of the request
// type, so 0x21 and 0xA1 both go to the interface named in wIndex. That includes standard requests
// to an interface that have no answer above, such as GET_DESCRIPTOR with request type 0x81.
Answer route_to_receiver(const VirtualDevice& device, const AttachmentState& state,
                         const EndpointDescription& endpoint, std::uint32_t transfer_buffer_length,
                         const SetupPacket& setup, std::span<const std::uint8_t> out_data) {
  const std::uint8_t recipient = setup.request_type & 0x0F;
  if (recipient == recipient_interface) {
    const VirtualInterface* interface = named_interface(device, setup);
    if (interface == nullptr) return no_such_interface(setup);
    // The handler is given the control endpoint the request came in on, not one of the interface's
    // own endpoints.
    return call_interface(state, *interface, endpoint, transfer_buffer_length, setup, out_data);
  }
  if (recipient == recipient_device && device.device_handler) {
    auto guard = device.device_handler->lock();
    if (!guard) return std::unexpected(std::string(BrokenLock::message));
    // The lock is held for the whole call, and the result is returned directly: the progress
    // signal and note of ask_interface belong to interface handlers only.
    return (*guard)->handle_transfer(transfer_buffer_length, setup, out_data);
  }
  // Left for endpoint and other recipients, and for device requests when there is no device
  // handler.
  return refused(endpoint);
}

Answer handle_control(const VirtualDevice& device, AttachmentState& state,
                      const EndpointDescription& endpoint, std::uint32_t transfer_buffer_length,
                      const SetupPacket& setup, std::span<const std::uint8_t> out_data) {
  if (endpoint.is_in()) {
    log_debug(device_model_log_target, "Control IN setup={:x}", setup);
    // Only a descriptor request to the device is answered here; one to an interface goes on to
    // that interface's handler.
    if (setup.request_type == standard_in_to_device && setup.request == get_descriptor) {
      return shortened(answer_get_descriptor(device, setup), setup.length);
    }
    if (auto answer = answer_standard_in(device, state, setup))
      return shortened(std::move(*answer), setup.length);
  } else {
    log_debug(device_model_log_target, "Control OUT setup={:x}", setup);
    if (auto answer = answer_standard_out(device, state, setup))
      return shortened(std::move(*answer), setup.length);
  }
  // Answers from the handlers are not shortened here; they get the transfer buffer length and the
  // setup packet to go by.
  return route_to_receiver(device, state, endpoint, transfer_buffer_length, setup, out_data);
}

}  // namespace

std::expected<Bytes, std::string> handle_transfer(const VirtualDevice& device, AttachmentState& state,
                                                  const EndpointDescription& endpoint,
                                                  const VirtualInterface* owner,
                                                  std::uint32_t transfer_buffer_length,
                                                  const SetupPacket& setup,
                                                  std::span<const std::uint8_t> out_data) {
  // The four transfer types are 0 to 3, so attributes with any higher bit set are refused before
  // the endpoint is routed.
  if (endpoint.attributes > 3) {
    return std::unexpected(fmt::format("Invalid endpoint attributes: {}", endpoint.attributes));
  }
  if (endpoint.is_control()) {
    return handle_control(device, state, endpoint, transfer_buffer_length, setup, out_data);
  }
  // A null owner is fine for a control endpoint, which has returned above; any other endpoint
  // needs a handler to ask.
  if (owner == nullptr) {
    return std::unexpected(fmt::format("Endpoint {:02x} belongs to no interface", endpoint.address));
  }
  return call_interface(state, *owner, endpoint, transfer_buffer_length, setup, out_data);
}

AttachmentState start_attachment(const VirtualDevice& device, std::string_view host) {
  for (const VirtualInterface& interface : device.interfaces()) {
    // A handler whose lock is broken refuses every transfer anyway.
    if (auto guard = interface.handler->lock()) (*guard)->attached(host);
  }
  return AttachmentState(device.configuration_value);
}

void end_attachment(const VirtualDevice& device) noexcept {
  for (const VirtualInterface& interface : device.interfaces()) {
    InputSignal* typed_signal = nullptr;
    if (auto guard = interface.handler->lock()) typed_signal = (*guard)->detached();
    if (typed_signal != nullptr) typed_signal->ring();
  }
}

// Answers one poll of an interrupt endpoint and tells the caller what to wait on if there was no
// data. Only the first ask fills in the signal and the generation seen; later asks leave both at
// their defaults.
PollAnswer handle_interrupt_poll(const AttachmentState& state, const EndpointDescription& endpoint,
                                 const VirtualInterface& owner, std::uint32_t transfer_buffer_length,
                                 const SetupPacket& setup, PollAsk ask) {
  PollAnswer answer;
  if (ask == PollAsk::first && owner.input_signal) {
    answer.signal = owner.input_signal.get();
    // Read before the handler is asked. Taken afterwards, it could count input that arrived in
    // between as already seen, and the poll would wait although there is something to fetch.
    answer.seen = answer.signal->generation();
  }
  // An interrupt poll carries no OUT data, hence the empty span. When the idle period has passed,
  // an empty answer is replaced by the idle report.
  HandlerAnswer given = ask_interface(state, owner, endpoint, transfer_buffer_length, setup, {},
                                      ask == PollAsk::idle_period_passed);
  answer.data = std::move(given.data);
  answer.idle_period = given.idle_period;
  return answer;
}

}  // namespace device_service
