#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "console_log/log.hpp"
#include "device_service/device/endpoint_description.hpp"
#include "device_service/device/locked_handler.hpp"
#include "device_service/device/setup_packet.hpp"
#include "device_service/protocol/byte_order.hpp"

namespace device_service {

struct VirtualInterface;
class InputSignal;

// Something a transfer did that earns a log line, with the log target of the handler's component.
struct HandlerNote {
  console_log::LogLevel level;
  std::string_view target;
  std::string_view text;
};

// What a handler gives for one transfer. The caller acts on the rest once it has released the
// handler's lock, so that nothing is written or posted while the handler is locked: it logs the
// note and rings the typed signal, when the transfer ended or paused something typed on request.
// For an interrupt IN poll the handler had nothing for, `idle_period` says how long the poll may
// be held before idle_report() answers it; none holds it until input comes or the host speaks, as
// a device NAKs.
struct HandlerAnswer {
  template <class Data>
  requires std::constructible_from<std::expected<Bytes, std::string>, Data> HandlerAnswer(
      Data&& data, std::optional<HandlerNote> note = std::nullopt,
      std::optional<std::chrono::milliseconds> idle_period = std::nullopt)
      : data(std::forward<Data>(data)), note(note), idle_period(idle_period) {}

  std::expected<Bytes, std::string> data;
  std::optional<HandlerNote> note;
  std::optional<std::chrono::milliseconds> idle_period;
  InputSignal* typed_signal = nullptr;
};

// The behaviour behind one interface. Every call is made with the handler's lock held.
class InterfaceHandler {
 public:
  virtual ~InterfaceHandler() = default;

  // The class-specific bytes that follow the interface descriptor; asked once, when the
  // interface is added to a device.
  [[nodiscard]] virtual Bytes class_descriptor() const = 0;
  [[nodiscard]] virtual HandlerAnswer handle_transfer(const VirtualInterface& owner,
                                                      const EndpointDescription& endpoint,
                                                      std::uint32_t transfer_buffer_length,
                                                      const SetupPacket& setup,
                                                      std::span<const std::uint8_t> out_data) = 0;

  // What a poll gets once its idle period has passed with nothing new.
  [[nodiscard]] virtual Bytes idle_report() const { return {}; }
  // A host has just attached the device: what an earlier host set on the interface is forgotten,
  // as a device forgets it when it is reset and enumerated again. `host` is its address and port,
  // empty when they could not be had.
  virtual void attached(std::string_view /*host*/) {}
  // The host has let go of the device. Gives the signal to ring once the lock is released, when
  // that ended something others wait for; none otherwise.
  [[nodiscard]] virtual InputSignal* detached() { return nullptr; }
};

// The behaviour behind a whole device, for the device-directed control requests the device
// does not answer itself.
class DeviceRequestHandler {
 public:
  virtual ~DeviceRequestHandler() = default;

  [[nodiscard]] virtual std::expected<Bytes, std::string> handle_transfer(
      std::uint32_t transfer_buffer_length, const SetupPacket& setup,
      std::span<const std::uint8_t> out_data) = 0;
};

using SharedInterfaceHandler = std::shared_ptr<LockedHandler<InterfaceHandler>>;
using SharedDeviceRequestHandler = std::shared_ptr<LockedHandler<DeviceRequestHandler>>;

}  // namespace device_service
