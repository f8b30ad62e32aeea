#include "device_service/keyboard/keyboard_definition.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_service/device/control_requests.hpp"
#include "device_service/device/descriptors.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "support/chord.hpp"
#include "support/keyboard_bytes.hpp"

namespace device_service {
namespace {

using test_support::operator""_hex;
namespace keyboard_bytes = test_support::keyboard_bytes;

// bLength, 03, then the text in UTF-16LE (all of these texts are ASCII).
Bytes string_descriptor_of(std::string_view text) {
  Bytes out{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

class KeyboardDefinitionTest : public testing::Test {
 protected:
  std::shared_ptr<LockedKeyboard> handler = std::make_shared<LockedKeyboard>();
  VirtualDevice device = build_keyboard_device(handler).value();
};

TEST_F(KeyboardDefinitionTest, DescriptorsAreTheKeyboardsByteForByte) {
  EXPECT_EQ(device_descriptor(device), keyboard_bytes::device_descriptor);
  EXPECT_EQ(configuration_descriptor(device), keyboard_bytes::configuration_descriptor);
  EXPECT_EQ(device_qualifier_descriptor(device), keyboard_bytes::device_qualifier_descriptor);
  EXPECT_EQ(bos_descriptor(), keyboard_bytes::bos_descriptor);
}

TEST_F(KeyboardDefinitionTest, StringsSitUnderTheirIndices) {
  EXPECT_EQ(string_descriptor(device, 0), "04 03 09 04"_hex);
  const std::vector<std::pair<std::string, std::uint8_t>> strings{{"test config name", 0x22},
                                                                  {"KORRIND4", 0x12},
                                                                  {"Quorvel Virtual Keyboard", 0x32},
                                                                  {"QRVKBD", 0x0E},
                                                                  {"test interface name", 0x28}};
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const auto index = static_cast<std::uint8_t>(i + 1);
    SCOPED_TRACE(strings[i].first);
    auto descriptor = string_descriptor(device, index);
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(*descriptor, string_descriptor_of(strings[i].first));
    EXPECT_EQ(descriptor->front(), strings[i].second);
  }
  EXPECT_EQ(string_descriptor(device, 6), std::unexpected(std::string("Invalid string index: 6")));
}

TEST_F(KeyboardDefinitionTest, DeviceRecordOffersOneHidInterface) {
  const DeviceRecord record = device.device_record();
  EXPECT_EQ(record.path, "/sys/bus/0/0/0");
  EXPECT_EQ(record.bus_id, "0-0-0");
  EXPECT_EQ(record.device_number, 0u);
  EXPECT_EQ(record.speed, 3u);
  EXPECT_EQ(record.device_release.descriptor_word(), 0);
  EXPECT_EQ(record.configuration_value, 1);
  EXPECT_EQ(record.configuration_count, 1);
  EXPECT_EQ(record.interfaces, (std::vector<InterfaceRecord>{{3, 0, 0}}));
}

// A lab's keyboards are the first one moved along the bus: the same device to every host.
TEST_F(KeyboardDefinitionTest, LaterKeyboardsDifferOnlyInWhereTheySit) {
  const VirtualDevice later = build_keyboard_device(std::make_shared<LockedKeyboard>(), 255).value();
  DeviceRecord expected = device.device_record();
  expected.path = "/sys/bus/0/0/255";
  expected.bus_id = "0-0-255";
  expected.device_number = 255;
  EXPECT_EQ(later.device_record(), expected);
  EXPECT_EQ(keyboard_bus_id(255), "0-0-255");
  EXPECT_EQ(device_descriptor(later), keyboard_bytes::device_descriptor);
  EXPECT_EQ(configuration_descriptor(later), keyboard_bytes::configuration_descriptor);
  for (std::uint8_t index = 0; index <= 5; ++index) EXPECT_EQ(string_descriptor(later, index), string_descriptor(device, index));
}

TEST_F(KeyboardDefinitionTest, InterfaceSharesTheCallersHandler) {
  EXPECT_EQ(handler.use_count(), 2);  // the caller's and the interface's
  ASSERT_EQ(device.interfaces().size(), 1u);
  EXPECT_EQ(device.interfaces()[0].handler, handler);
  auto endpoint = device.find_endpoint(0x81);
  ASSERT_TRUE(endpoint.has_value());

  // A report queued through the caller's reference is what the interrupt endpoint delivers.
  handler->lock().value()->queue_report(test_support::chord);
  AttachmentState state(1);
  EXPECT_EQ(handle_transfer(device, state, endpoint->endpoint, endpoint->owner, 8, {}, {}),
            test_support::chord_bytes);
}

TEST(KeyboardDefinitionFailureTest, BrokenHandlerLockIsReported) {
  // A handler that, unlike the keyboard, may be left half-changed by an exception.
  class FragileHandler final : public InterfaceHandler {
   public:
    [[nodiscard]] Bytes class_descriptor() const override { return {}; }
    [[nodiscard]] device_service::HandlerAnswer handle_transfer(const device_service::VirtualInterface&,
                                                                const device_service::EndpointDescription&,
                                                                std::uint32_t,
                                                                const device_service::SetupPacket&,
                                                                std::span<const std::uint8_t>) override {
      return Bytes{};
    }
  };
  SharedInterfaceHandler handler = LockedHandler<InterfaceHandler>::make<FragileHandler>();
  EXPECT_THROW(
      {
        auto guard = handler->lock();
        throw std::runtime_error("failed while holding the lock");
      },
      std::runtime_error);
  EXPECT_EQ(build_keyboard_device(handler), std::unexpected(std::string(BrokenLock::message)));
}

}  // namespace
}  // namespace device_service
