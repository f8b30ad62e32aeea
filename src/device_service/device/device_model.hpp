#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_service/protocol/byte_order.hpp"
#include "device_service/protocol/device_record.hpp"
#include "device_service/device/endpoint_description.hpp"
#include "device_service/device/input_signal.hpp"
#include "device_service/device/interface_handler.hpp"
#include "device_service/protocol/release_number.hpp"
#include "device_service/device/setup_packet.hpp"
#include "device_service/device/string_table.hpp"

namespace device_service {

// One interface of a device; its number is its position in the device's list.
struct VirtualInterface {
  std::uint8_t class_code = 0;
  std::uint8_t subclass_code = 0;
  std::uint8_t protocol_code = 0;
  std::vector<EndpointDescription> endpoints;  // every endpoint but endpoint 0, in the order given
  std::uint8_t name_string = 0;         // 0 when the interface has no name
  Bytes class_descriptor_bytes;         // what the handler returned when the interface was added
  SharedInterfaceHandler handler;
  // Rung by whoever gives the handler new input, so that polls held on the interface hear of it.
  std::shared_ptr<InputSignal> input_signal;
};

// An endpoint found by its address, with the interface it belongs to (none for endpoint 0).
struct EndpointMatch {
  EndpointDescription endpoint;
  const VirtualInterface* owner = nullptr;
};

// One emulated USB device. It is built at start-up and only read once it is served; only the
// handlers behind their locks change after that. Its identity is what a device record copies.
class VirtualDevice : public DeviceIdentity {
 public:
  [[nodiscard]] static VirtualDevice create(std::uint32_t device_number);

  // Adds the name (if any) to the string table and keeps the handler's class descriptor as it is now.
  std::expected<void, std::string> add_interface(std::uint8_t class_code, std::uint8_t subclass_code,
                                                 std::uint8_t protocol_code,
                                                 std::optional<std::string_view> name,
                                                 std::vector<EndpointDescription> endpoints,
                                                 SharedInterfaceHandler handler);

  // Each setter frees its own index and stores the new text; the result is the replaced text.
  // A text the string table refuses leaves the device as it was.
  std::expected<std::optional<std::string>, std::string> set_product_string(std::string_view text);
  std::expected<std::optional<std::string>, std::string> set_manufacturer_string(std::string_view text);
  std::expected<std::optional<std::string>, std::string> set_serial_string(std::string_view text);
  std::expected<std::optional<std::string>, std::string> set_configuration_string(std::string_view text);

  [[nodiscard]] const std::vector<VirtualInterface>& interfaces() const noexcept { return interfaces_; }
  [[nodiscard]] const StringTable& strings() const noexcept { return strings_; }
  [[nodiscard]] std::uint8_t configuration_string() const noexcept { return configuration_string_; }
  [[nodiscard]] std::uint8_t manufacturer_string() const noexcept { return manufacturer_string_; }
  [[nodiscard]] std::uint8_t product_string() const noexcept { return product_string_; }
  [[nodiscard]] std::uint8_t serial_string() const noexcept { return serial_string_; }

  [[nodiscard]] DeviceRecord device_record() const;
  // The same into a record kept for reuse: its texts and interface list keep their memory.
  void fill_device_record(DeviceRecord& record) const;

  // Endpoint 0's two halves first, then the interfaces' endpoints in order; the first match wins.
  [[nodiscard]] std::optional<EndpointMatch> find_endpoint(std::uint8_t address) const;

  ReleaseNumber usb_release;
  EndpointDescription endpoint0_in;
  EndpointDescription endpoint0_out;
  SharedDeviceRequestHandler device_handler;  // none unless set

 private:
  std::expected<std::optional<std::string>, std::string> replace_string(std::uint8_t& field,
                                                                        std::string_view text);

  std::vector<VirtualInterface> interfaces_;
  StringTable strings_;
  std::uint8_t configuration_string_ = 0;
  std::uint8_t manufacturer_string_ = 0;
  std::uint8_t product_string_ = 0;
  std::uint8_t serial_string_ = 0;
};

}  // namespace device_service
