#pragma once

// How a device answers the transfers a client submits: the standard requests from its own model and
// the state the host set on it, everything addressed to an interface by that interface's handler.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "device_service/device/attachment_state.hpp"
#include "device_service/device/device_model.hpp"
#include "device_service/device/input_signal.hpp"
#include "device_service/protocol/byte_order.hpp"

namespace device_service {

// Answers one transfer submitted to `endpoint`, which find_endpoint gave with its `owner` (none
// for endpoint 0). The device's own answers are cut to the setup packet's length; a handler's
// pass unchanged. Waits for nothing but a handler's lock.
[[nodiscard]] std::expected<Bytes, std::string> handle_transfer(
    const VirtualDevice& device, AttachmentState& state, const EndpointDescription& endpoint,
    const VirtualInterface* owner, std::uint32_t transfer_buffer_length, const SetupPacket& setup,
    std::span<const std::uint8_t> out_data);

// What a device is like when a host has just attached it: configured, as its record says, nothing
// halted, and its interfaces' handlers told to forget what an earlier host set.
[[nodiscard]] AttachmentState start_attachment(const VirtualDevice& device, std::string_view host = {});
// The host has let go of the device: its interfaces' handlers are told, and whoever waits on what
// they drop is woken.
void end_attachment(const VirtualDevice& device) noexcept;

// Which ask of a poll this is. A poll that may still be held (its first ask, and each ask of a held
// poll that something woke) reads the input signal's generation before the handler is asked, so
// input that comes between an empty answer and the wait is not missed; once the idle period has
// passed, a poll with nothing new gets the interface's idle report.
enum class PollAsk : std::uint8_t { first, idle_period_passed };

// A poll's answer and, for an empty one, what the poll may be held for: the interface's input
// signal with the generation read before the first ask, and how long before the idle report
// answers it (none: until input comes or the host speaks).
struct PollAnswer {
  std::expected<Bytes, std::string> data;
  InputSignal* signal = nullptr;
  InputSignal::Generation seen = 0;
  std::optional<std::chrono::milliseconds> idle_period;
};

// Answers a poll on an interrupt IN endpoint of `owner` in one hold of its handler's lock. A
// halted endpoint refuses every poll and its handler is not asked.
[[nodiscard]] PollAnswer handle_interrupt_poll(const AttachmentState& state,
                                               const EndpointDescription& endpoint,
                                               const VirtualInterface& owner,
                                               std::uint32_t transfer_buffer_length, const SetupPacket& setup,
                                               PollAsk ask);

}  // namespace device_service
