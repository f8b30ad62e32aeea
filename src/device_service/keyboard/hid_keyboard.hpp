#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "device_service/device/input_signal.hpp"
#include "device_service/device/interface_handler.hpp"
#include "device_service/keyboard/keyboard_holder.hpp"
#include "device_service/keyboard/keyboard_report.hpp"
#include "device_service/keyboard/typing_queue.hpp"
#include "device_service/protocol/byte_order.hpp"

namespace device_service {

// What the next interrupt IN poll gets: the next queued report, or the key-up filler owed after one.
enum class DeliveryState : std::uint8_t { QueueNext, KeyUpNext };

// The handler behind the emulated keyboard's interface: its HID descriptors, the HID requests on
// endpoint 0, and interrupt IN polls answered from a queue the program fills. A poll whose
// transfer_buffer_length cannot hold the answer gets the answer without taking it: the queue and
// the delivery state stay as they were, and the service completes that poll with an overflow.
// The idle rate the host sets decides how long a poll with nothing new is held: with rate 0, the
// default and what hosts set, until something changes.
class KeyboardInterfaceHandler final : public InterfaceHandler {
 public:
  // Every operation builds what can fail before it changes anything, so an exception (out of
  // memory) leaves the keyboard as it was and its lock whole.
  static constexpr bool keeps_state_on_exception = true;

  // A whole all-zero report: anything shorter than the report descriptor declares is dropped by hosts.
  static constexpr std::size_t key_up_filler_size = 8;

  KeyboardInterfaceHandler();

  [[nodiscard]] Bytes class_descriptor() const override;
  // Notes "HID key down" or "HID key up" once a poll has delivered a report or the filler, and
  // the HID requests' debug lines; an empty poll comes with the idle period, and a poll that ended
  // or paused a typing command with the typed signal.
  [[nodiscard]] HandlerAnswer handle_transfer(const VirtualInterface& owner,
                                              const EndpointDescription& endpoint,
                                              std::uint32_t transfer_buffer_length, const SetupPacket& setup,
                                              std::span<const std::uint8_t> out_data) override;
  // The idle rate, or none when it is 0.
  [[nodiscard]] std::optional<std::chrono::milliseconds> idle_period() const;
  // The input report as it stands, which a keyboard repeats at its idle rate.
  [[nodiscard]] Bytes idle_report() const override;
  // The idle rate goes back to 0; the queue and the delivery state outlive attachments.
  void attached(std::string_view host) override {
    idle_rate_ = 0;
    host_attached_ = true;
    holder_ = KeyboardHolder(host, std::chrono::system_clock::now());
  }
  // What was typed on request and not yet taken is dropped, never typed into the next host; the
  // commands that ended so are told through the typed signal.
  [[nodiscard]] InputSignal* detached() override {
    host_attached_ = false;
    typing_.host_let_go();
    return due_typed_signal();
  }

  // Appends at the back of the queue; never refuses and leaves the delivery state alone.
  void queue_report(const KeyboardReport& report);
  // Replaces whatever still waits from earlier cycles with these reports, in order, so that a host
  // gets the latest keystroke instead of a backlog. A filler that is due stays due.
  void queue_cycle(std::span<const KeyboardReport> reports);

  // Typing on request (see TypingQueue): refused while no host holds the keyboard. The typed
  // signal rings, after the lock is released, when a command ends or a paced one pauses.
  [[nodiscard]] TypistId new_typist() noexcept { return typing_.new_typist(); }
  [[nodiscard]] std::expected<TypingId, TypingRefusal> start_typing(std::span<const KeyboardReport> keys,
                                                                    bool paced, TypistId typist) {
    return typing_.add(keys, paced, host_attached_, typist);
  }
  // Holding keys down and letting them go (see TypingQueue::add_hold).
  [[nodiscard]] std::expected<TypingId, TypingRefusal> start_hold(const std::optional<KeyboardReport>& keys,
                                                                  bool press, TypistId typist) {
    return typing_.add_hold(keys, press, host_attached_, typist);
  }
  // Lets go of what the typist holds, whatever it is doing: the next poll tells the host (ring the
  // input signal). False if it held nothing.
  bool let_go(TypistId typist) noexcept {
    if (!typing_.let_go(typist)) return false;
    delivery_state_ = DeliveryState::KeyUpNext;
    return true;
  }
  [[nodiscard]] bool holds_keys(TypistId typist) const noexcept { return typing_.holds_keys(typist); }
  void release_next_key(TypingId id) { typing_.release_next(id); }
  [[nodiscard]] TypingStatus typing_status(TypingId id) { return typing_.status(id); }
  TypingDone forget_typing(TypingId id) noexcept { return typing_.forget(id); }
  [[nodiscard]] const std::shared_ptr<InputSignal>& typed_signal() const noexcept { return typed_signal_; }
  // The host that holds the keyboard; none while no host does.
  [[nodiscard]] std::optional<KeyboardHolder> holder() const noexcept {
    return host_attached_ ? std::optional(holder_) : std::nullopt;
  }
  [[nodiscard]] std::size_t waiting_keys() const noexcept { return typing_.waiting_keys(); }

  [[nodiscard]] const std::deque<KeyboardReport>& pending_reports() const noexcept {
    return pending_reports_;
  }
  [[nodiscard]] DeliveryState delivery_state() const noexcept { return delivery_state_; }

 private:
  HandlerAnswer handle_control(const SetupPacket& setup);
  HandlerAnswer answer_poll(std::uint32_t transfer_buffer_length);
  // The typed signal, when a typing command ended or paused since the last call.
  [[nodiscard]] InputSignal* due_typed_signal() noexcept {
    return typing_.take_typed_signal_due() ? typed_signal_.get() : nullptr;
  }
  // What the next poll gets, taking nothing: a waiting report, or all keys up.
  [[nodiscard]] std::array<std::uint8_t, 8> next_input_report() const;
  // The report the next poll takes once any filler is out: a typed key or the chord; none if nothing may go.
  [[nodiscard]] const KeyboardReport* next_report() const;

  Bytes report_descriptor_bytes_;
  std::deque<KeyboardReport> pending_reports_;
  DeliveryState delivery_state_ = DeliveryState::QueueNext;
  std::uint8_t idle_rate_ = 0;
  bool host_attached_ = false;
  KeyboardHolder holder_;
  TypingQueue typing_;
  std::shared_ptr<InputSignal> typed_signal_ = std::make_shared<InputSignal>();
};

// The keyboard handler with its lock, as the program keeps it to queue reports; it converts to
// the SharedInterfaceHandler that the keyboard's interface holds, under the same lock.
using LockedKeyboard = LockedHandler<KeyboardInterfaceHandler, InterfaceHandler>;

}  // namespace device_service
