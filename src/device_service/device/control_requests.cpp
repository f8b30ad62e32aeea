#include "device_service/device/control_requests.hpp"

#include <fmt/format.h>

#include <utility>

#include "console_log/log.hpp"
#include "device_service/device/descriptors.hpp"
#include "device_service/log_targets.hpp"

namespace device_service {

namespace {

constexpr std::uint8_t get_descriptor = 6;
constexpr std::uint8_t set_configuration = 9;
constexpr std::uint8_t standard_in_to_device = 0x80;
constexpr std::uint8_t standard_out_to_device = 0x00;
constexpr std::uint8_t recipient_device = 0;
constexpr std::uint8_t recipient_interface = 1;

std::expected<Bytes, std::string> call_interface(const VirtualInterface& owner,
                                                 const EndpointDescription& endpoint,
                                                 std::uint32_t transfer_buffer_length,
                                                 const SetupPacket& setup,
                                                 std::span<const std::uint8_t> out_data) {
  auto guard = owner.handler->lock();
  if (!guard) return std::unexpected(std::string(BrokenLock::message));
  return (*guard)->handle_transfer(owner, endpoint, transfer_buffer_length, setup, out_data);
}

// The device's own answers never carry more than the host asked for, and are never padded.
std::expected<Bytes, std::string> shortened(std::expected<Bytes, std::string> answer, std::uint16_t length) {
  if (answer && answer->size() > length) answer->resize(length);
  return answer;
}

std::expected<Bytes, std::string> answer_get_descriptor(const VirtualDevice& device,
                                                        const SetupPacket& setup) {
  switch (setup.value >> 8) {
    case 1:
      console_log::log_debug(device_model_log_target, "Get device descriptor");
      return device_descriptor(device);
    case 2:
      console_log::log_debug(device_model_log_target, "Get configuration descriptor");
      return configuration_descriptor(device);
    case 3:
      console_log::log_debug(device_model_log_target, "Get string descriptor");
      return string_descriptor(device, static_cast<std::uint8_t>(setup.value));
    case 6:
      console_log::log_debug(device_model_log_target, "Get device qualifier descriptor");
      return device_qualifier_descriptor(device);
    case 15:
      console_log::log_debug(device_model_log_target, "Get BOS descriptor");
      return bos_descriptor();
    default:
      // Not a failure: hosts probe for descriptors a device may lack.
      console_log::log_warn(device_model_log_target, "unknown desc type: {:x}", setup);
      return Bytes{};
  }
}

std::expected<Bytes, std::string> route_to_receiver(const VirtualDevice& device,
                                                    const EndpointDescription& endpoint,
                                                    std::uint32_t transfer_buffer_length,
                                                    const SetupPacket& setup,
                                                    std::span<const std::uint8_t> out_data) {
  const std::uint8_t recipient = setup.request_type & 0x0F;
  if (recipient == recipient_interface) {
    const std::uint8_t number = setup.index & 0xFF;
    if (number >= device.interfaces().size())
      return std::unexpected(fmt::format("Invalid interface number: {}", number));
    return call_interface(device.interfaces()[number], endpoint, transfer_buffer_length, setup, out_data);
  }
  if (recipient == recipient_device && device.device_handler) {
    auto guard = device.device_handler->lock();
    if (!guard) return std::unexpected(std::string(BrokenLock::message));
    return (*guard)->handle_transfer(transfer_buffer_length, setup, out_data);
  }
  return std::unexpected(
      std::string(endpoint.is_in() ? "not implemented: control in" : "not implemented: control out"));
}

std::expected<Bytes, std::string> handle_control(const VirtualDevice& device,
                                                 const EndpointDescription& endpoint,
                                                 std::uint32_t transfer_buffer_length,
                                                 const SetupPacket& setup,
                                                 std::span<const std::uint8_t> out_data) {
  if (endpoint.is_in()) {
    console_log::log_debug(device_model_log_target, "Control IN setup={:x}", setup);
    if (setup.request_type == standard_in_to_device && setup.request == get_descriptor) {
      return shortened(answer_get_descriptor(device, setup), setup.length);
    }
  } else {
    console_log::log_debug(device_model_log_target, "Control OUT setup={:x}", setup);
    if (setup.request_type == standard_out_to_device && setup.request == set_configuration) {
      // Nothing changes: the device has its one configuration.
      return shortened(Bytes{device.configuration_value}, setup.length);
    }
  }
  return route_to_receiver(device, endpoint, transfer_buffer_length, setup, out_data);
}

}  // namespace

std::expected<Bytes, std::string> handle_transfer(
    const VirtualDevice& device, const EndpointDescription& endpoint, const VirtualInterface* owner,
    std::uint32_t transfer_buffer_length, const SetupPacket& setup, std::span<const std::uint8_t> out_data) {
  if (endpoint.attributes > 3) {
    return std::unexpected(fmt::format("Invalid endpoint attributes: {}", endpoint.attributes));
  }
  if (endpoint.is_control()) return handle_control(device, endpoint, transfer_buffer_length, setup, out_data);
  if (owner == nullptr) {
    return std::unexpected(fmt::format("Endpoint {:02x} belongs to no interface", endpoint.address));
  }
  return call_interface(*owner, endpoint, transfer_buffer_length, setup, out_data);
}

}  // namespace device_service
