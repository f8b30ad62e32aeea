#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace device_service {

// What a host sets on a device for as long as it keeps it attached: the configuration it chose and
// which endpoints it halted. The device model stays read-only while it is served; the connection
// that imported the device keeps this beside it, and the next attachment starts afresh.
class AttachmentState {
 public:
  explicit AttachmentState(std::uint8_t configuration = 0) noexcept : configuration_(configuration) {}

  [[nodiscard]] std::uint8_t configuration() const noexcept { return configuration_; }
  // Choosing a configuration puts every endpoint back to its default state, unhalted.
  void set_configuration(std::uint8_t value) noexcept {
    configuration_ = value;
    halted_.reset();
  }

  [[nodiscard]] bool halted(std::uint8_t address) const noexcept { return halted_.test(slot(address)); }
  void set_halted(std::uint8_t address, bool halted) noexcept { halted_.set(slot(address), halted); }

 private:
  // Endpoints 0 to 15 of each direction.
  static constexpr std::size_t slot(std::uint8_t address) noexcept {
    return static_cast<std::size_t>((address & 0x0F) | ((address & 0x80) >> 3));
  }

  std::uint8_t configuration_;
  std::bitset<32> halted_;
};

}  // namespace device_service
