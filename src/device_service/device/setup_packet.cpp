/*
 * Splits a setup stage's 8 bytes at fixed offsets, with no failure path: 80 06 00 01 00 00 28 00
 * gives value 0x0100 and length 0x28 (40).
 */
#include "device_service/device/setup_packet.hpp"

#include "device_service/protocol/byte_order.hpp"

namespace device_service {

SetupPacket SetupPacket::parse(std::span<const std::uint8_t, 8> bytes) noexcept {
  return SetupPacket{
      .request_type = bytes[0],
      .request = bytes[1],
      .value = get_le16(bytes.subspan<2, 2>()),
      .index = get_le16(bytes.subspan<4, 2>()),
      .length = get_le16(bytes.subspan<6, 2>()),
  };
}

}  // namespace device_service
