/*
 * Covers reading the eight bytes of a USB setup packet and the text forms of setup packets and
 * endpoint descriptions. The expected strings are exact, so field names, spacing and digit style
 * are all part of what is checked.
 */
#include "device_service/device/setup_packet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "device_service/device/endpoint_description.hpp"

namespace device_service {
namespace {

TEST(SetupPacketTest, ParsesSixteenBitFieldsLittleEndian) {
  // The last three pairs are 16-bit values, low byte first: 00 01 is 0x0100, 09 04 is 0x0409 and
  // 40 00 is 0x40.
  const std::array<std::uint8_t, 8> bytes{0x80, 0x06, 0x00, 0x01, 0x09, 0x04, 0x40, 0x00};
  EXPECT_EQ(
      SetupPacket::parse(bytes),
      (SetupPacket{.request_type = 0x80, .request = 6, .value = 0x0100, .index = 0x0409, .length = 0x40}));
}

TEST(SetupPacketTest, RendersInHexadecimalOrDecimal) {
  const SetupPacket get_device{
      .request_type = 0x80, .request = 6, .value = 0x0100, .index = 0, .length = 0x40};
  // Hex output has neither prefix nor padding, so 0x0100 appears as 100 and a zero as a single 0.
  EXPECT_EQ(fmt::format("{:x}", get_device),
            "SetupPacket { request_type: 80, request: 6, value: 100, index: 0, length: 40 }");
  const SetupPacket set_report{.request_type = 0x21, .request = 9, .value = 0x0200, .index = 0, .length = 1};
  EXPECT_EQ(fmt::format("{}", set_report),
            "SetupPacket { request_type: 33, request: 9, value: 512, index: 0, length: 1 }");
  // An explicit d must match the default form, which is decimal.
  EXPECT_EQ(fmt::format("{:d}", set_report), fmt::format("{}", set_report));
  const SetupPacket largest{
      .request_type = 0xFF, .request = 0xFF, .value = 0xFFFF, .index = 0xABCD, .length = 0xFFFF};
  EXPECT_EQ(fmt::format("{:x}", largest),
            "SetupPacket { request_type: ff, request: ff, value: ffff, index: abcd, length: ffff }");
}

TEST(EndpointRenderingTest, NamesTheEndpointSpecAndGivesFieldsInTwoDigitLowerCaseHex) {
  EXPECT_EQ(
      fmt::format(
          "{}", EndpointDescription{.address = 0x81, .attributes = 3, .max_packet_size = 8, .interval = 10}),
      "EndpointSpec { address: 81, attributes: 03, max_packet_size: 08, interval: 0a }");
  // Two digits are a minimum, not a limit: 512 prints as 200 and is not cut.
  EXPECT_EQ(
      fmt::format(
          "{}", EndpointDescription{.address = 0x02, .attributes = 2, .max_packet_size = 512, .interval = 0}),
      "EndpointSpec { address: 02, attributes: 02, max_packet_size: 200, interval: 00 }");
}

}  // namespace
}  // namespace device_service
