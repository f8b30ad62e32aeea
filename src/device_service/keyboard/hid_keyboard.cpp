#include "device_service/keyboard/hid_keyboard.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "console_log/log.hpp"
#include "device_service/log_targets.hpp"

namespace device_service {

namespace {

// A boot-layout keyboard: eight modifier bits, a reserved byte, six key slots; no LEDs.
constexpr std::array<std::uint8_t, 45> keyboard_report_descriptor{
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x06,  // Usage (Keyboard)
    0xA1, 0x01,  // Collection (Application)
    0x05, 0x07,  //   Usage Page (Keyboard/Keypad)
    0x19, 0xE0,  //   Usage Minimum (Left Control)
    0x29, 0xE7,  //   Usage Maximum (Right GUI)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x08,  //   Report Count (8)
    0x81, 0x02,  //   Input (Data, Variable, Absolute): modifier byte
    0x95, 0x01,  //   Report Count (1)
    0x75, 0x08,  //   Report Size (8)
    0x81, 0x01,  //   Input (Constant): reserved byte
    0x95, 0x06,  //   Report Count (6)
    0x75, 0x08,  //   Report Size (8)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x65,  //   Logical Maximum (101)
    0x05, 0x07,  //   Usage Page (Keyboard/Keypad)
    0x19, 0x00,  //   Usage Minimum (0)
    0x29, 0x65,  //   Usage Maximum (0x65)
    0x81, 0x00,  //   Input (Data, Array, Absolute): six key slots
    0xC0,        // End Collection
};

constexpr std::uint8_t standard_in_to_interface = 0x81;
constexpr std::uint8_t class_in_to_interface = 0xA1;
constexpr std::uint8_t class_out_to_interface = 0x21;
constexpr std::uint8_t get_descriptor = 0x06;
constexpr std::uint8_t get_report = 0x01;
constexpr std::uint8_t get_idle = 0x02;
constexpr std::uint8_t set_idle = 0x0A;
constexpr std::uint16_t input_report_without_id = 0x0100;  // report type 1 (input), report ID 0
constexpr std::chrono::milliseconds idle_rate_unit{4};
constexpr std::uint8_t hid_descriptor_type = 0x21;
constexpr std::uint8_t report_descriptor_type = 0x22;

HandlerNote debug_note(std::string_view text) {
  return {console_log::LogLevel::Debug, hid_keyboard_log_target, text};
}

HandlerNote info_note(std::string_view text) {
  return {console_log::LogLevel::Info, hid_keyboard_log_target, text};
}

}  // namespace

KeyboardInterfaceHandler::KeyboardInterfaceHandler()
    : report_descriptor_bytes_(keyboard_report_descriptor.begin(), keyboard_report_descriptor.end()) {}

Bytes KeyboardInterfaceHandler::class_descriptor() const {
  Bytes out;
  out.reserve(9);
  put_u8(out, 9);
  put_u8(out, hid_descriptor_type);
  put_le16(out, 0x0111);  // bcdHID
  put_u8(out, 0);         // bCountryCode: not localised
  put_u8(out, 1);         // bNumDescriptors
  put_u8(out, report_descriptor_type);
  put_le16(out, static_cast<std::uint16_t>(report_descriptor_bytes_.size()));
  return out;
}

HandlerAnswer KeyboardInterfaceHandler::handle_transfer(const VirtualInterface&,
                                                        const EndpointDescription& endpoint,
                                                        std::uint32_t transfer_buffer_length,
                                                        const SetupPacket& setup,
                                                        std::span<const std::uint8_t>) {
  if (endpoint.number() == 0) return handle_control(setup);
  if (!endpoint.is_in()) return Bytes{};  // the keyboard takes no output
  HandlerAnswer answer = answer_poll(transfer_buffer_length);
  answer.typed_signal = due_typed_signal();
  return answer;
}

void KeyboardInterfaceHandler::queue_report(const KeyboardReport& report) {
  pending_reports_.push_back(report);
}

void KeyboardInterfaceHandler::queue_cycle(std::span<const KeyboardReport> reports) {
  // The new reports go in before the old ones go: a deque that cannot grow is left as it was.
  const auto earlier = static_cast<std::ptrdiff_t>(pending_reports_.size());
  pending_reports_.insert(pending_reports_.end(), reports.begin(), reports.end());
  pending_reports_.erase(pending_reports_.begin(), pending_reports_.begin() + earlier);
}

std::optional<std::chrono::milliseconds> KeyboardInterfaceHandler::idle_period() const {
  if (idle_rate_ == 0) return std::nullopt;
  return idle_rate_ * idle_rate_unit;
}

Bytes KeyboardInterfaceHandler::idle_report() const {
  const auto report = next_input_report();
  return Bytes(report.begin(), report.end());
}

std::array<std::uint8_t, 8> KeyboardInterfaceHandler::next_input_report() const {
  // The filler follows every delivered report, so with a filler due or nothing waiting every key is
  // up, but those held down.
  if (delivery_state_ == DeliveryState::KeyUpNext) return typing_.rest_report().wire_form();
  const KeyboardReport* next = next_report();
  return (next != nullptr ? *next : typing_.rest_report()).wire_form();
}

const KeyboardReport* KeyboardInterfaceHandler::next_report() const {
  // Typing comes first, and while a command is in progress the chord waits for it.
  if (const KeyboardReport* key = typing_.next_key()) return key;
  if (typing_.holds_keyboard() || pending_reports_.empty()) return nullptr;
  return &pending_reports_.front();
}

HandlerAnswer KeyboardInterfaceHandler::handle_control(const SetupPacket& setup) {
  // The request type is compared first: GET_INTERFACE shares its request code with SET_IDLE.
  if (setup.request_type == standard_in_to_interface && setup.request == get_descriptor) {
    if (setup.value >> 8 == report_descriptor_type) return report_descriptor_bytes_;
    return std::unexpected(fmt::format("not implemented: hid descriptor {}", setup));
  }
  // The keyboard has no report IDs: report ID 0 stands for its one report, and a rate set for
  // another ID applies to nothing.
  const bool report_id_zero = (setup.value & 0xFF) == 0;
  if (setup.request_type == class_out_to_interface && setup.request == set_idle) {
    if (report_id_zero) idle_rate_ = static_cast<std::uint8_t>(setup.value >> 8);
    return {Bytes{}, debug_note("Set idle")};
  }
  if (setup.request_type == class_in_to_interface && setup.request == get_idle && report_id_zero) {
    return {Bytes{idle_rate_}, debug_note("Get idle")};
  }
  if (setup.request_type == class_in_to_interface && setup.request == get_report &&
      setup.value == input_report_without_id) {
    // The report as it stands, which is also what a keyboard repeats.
    return {idle_report(), debug_note("Get report")};
  }
  return std::unexpected(fmt::format("not implemented: hid request {}", setup));
}

HandlerAnswer KeyboardInterfaceHandler::answer_poll(std::uint32_t transfer_buffer_length) {
  // The answer is built before anything changes: a poll that runs out of memory takes nothing.
  // An answer the host has no room for is not taken either, as a device sends again what the
  // host did not acknowledge: the key press is delayed, never lost.
  if (delivery_state_ == DeliveryState::KeyUpNext) {
    // All zeros but the keys a typist holds down.
    const auto rest = typing_.rest_report().wire_form();
    Bytes filler(rest.begin(), rest.end());
    if (transfer_buffer_length < key_up_filler_size) return filler;
    // The filler follows every delivered report, so a host sees the keys released even if it
    // never gets the release report.
    delivery_state_ = DeliveryState::QueueNext;
    typing_.filler_taken();
    return {std::move(filler), info_note("HID key up")};
  }
  const KeyboardReport* next = next_report();
  if (next == nullptr) return {Bytes{}, std::nullopt, idle_period()};
  const auto wire = next->wire_form();
  Bytes report(wire.begin(), wire.end());
  if (transfer_buffer_length < wire.size()) return report;
  if (next != typing_.next_key()) {
    pending_reports_.pop_front();
  } else if (const KeyTaken taken = typing_.key_taken(); taken != KeyTaken::pressed) {
    // Held keys stay down until they are let go: no filler follows them.
    return {std::move(report), info_note(taken == KeyTaken::held ? "HID key down" : "HID key up")};
  }
  delivery_state_ = DeliveryState::KeyUpNext;
  return {std::move(report), info_note("HID key down")};
}

}  // namespace device_service
