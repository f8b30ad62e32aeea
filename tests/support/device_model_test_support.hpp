#pragma once

// Shared by the device model tests: byte strings written as hex, and a handler that records what it
// was asked.

#include <cstdint>
#include <string>
#include <utility>

#include "device_service/device/device_model.hpp"
#include "device_service/protocol/byte_order.hpp"
#include "support/hex.hpp"

namespace device_service::test_support {

// A handler that answers with fixed bytes and remembers the last transfer it was given.
class RecordingHandler final : public InterfaceHandler {
 public:
  explicit RecordingHandler(Bytes descriptor = {}) : descriptor(std::move(descriptor)) {}

  Bytes class_descriptor() const override { return descriptor; }
  HandlerAnswer handle_transfer(const VirtualInterface& owner, const EndpointDescription& endpoint,
                                std::uint32_t transfer_buffer_length, const SetupPacket& setup,
                                std::span<const std::uint8_t> out_data) override {
    ++calls;
    last_owner = &owner;
    last_endpoint = endpoint;
    last_transfer_buffer_length = transfer_buffer_length;
    last_setup = setup;
    last_out_data.assign(out_data.begin(), out_data.end());
    return answer;
  }

  Bytes descriptor;
  std::expected<Bytes, std::string> answer = Bytes{};
  int calls = 0;
  const VirtualInterface* last_owner = nullptr;
  EndpointDescription last_endpoint;
  std::uint32_t last_transfer_buffer_length = 0;
  SetupPacket last_setup;
  Bytes last_out_data;
};

}  // namespace device_service::test_support
