/*
 * Checks the bytes and records a virtual USB device hands out. Each test starts from
 * VirtualDevice::create, changes the device through its fields, its string setters or
 * add_interface, and compares the generated descriptors with literal bytes written in hex. String
 * indexes tie the parts together: create fills 1 to 4, the descriptors refer to strings by index,
 * and index 5 is the first free one. Several tests therefore read index 5 to see whether a call
 * left a string behind.
 */
#include "device_service/device/device_model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "device_service/device/descriptors.hpp"
#include "support/device_model_test_support.hpp"

namespace device_service {
namespace {

using test_support::operator""_hex;
using test_support::RecordingHandler;

// The bytes given here become the class descriptor that the device places after the interface
// descriptor. The empty default contributes no bytes.
SharedInterfaceHandler recording_handler(Bytes descriptor = {}) {
  return LockedHandler<InterfaceHandler>::make<RecordingHandler>(std::move(descriptor));
}

TEST(VirtualDeviceTest, CreateSetsTheDefaultIdentity) {
  const VirtualDevice device = VirtualDevice::create(7);
  EXPECT_EQ(device.device_number, 7u);
  // The number given to create reaches only device_number: with 7, path and bus_id still end in 0.
  EXPECT_EQ(device.device_record(), (DeviceRecord{DeviceIdentity{.path = "/sys/bus/0/0/0",
                                                  .bus_id = "0-0-0",
                                                  .bus_number = 0,
                                                  .device_number = 7,
                                                  .speed = 3,
                                                  .vendor_id = 0,
                                                  .product_id = 0,
                                                  .device_release = {},
                                                  .device_class = 0,
                                                  .device_subclass = 0,
                                                  .device_protocol = 0,
                                                  .configuration_value = 1,
                                                  .configuration_count = 1},
                                                  {}}));
  EXPECT_EQ(device.strings().get(1), "Default Configuration");
  EXPECT_EQ(device.strings().get(2), "Manufacturer");
  EXPECT_EQ(device.strings().get(3), "Product");
  EXPECT_EQ(device.strings().get(4), "Serial");
  EXPECT_EQ(device.strings().get(5), std::nullopt);
  // The bytes 02 03 04 near the end are the string indexes of manufacturer, product and serial, in
  // that order, so they must agree with the table checked above. The last 01 is the configuration
  // count.
  EXPECT_EQ(device_descriptor(device), "12 01 00 00 00 00 00 40 00 00 00 00 00 00 02 03 04 01"_hex);
  // With no interfaces the total length, 09 00, is just the nine-byte header itself. The two 01
  // bytes after the interface count 00 are the configuration value and its string index.
  EXPECT_EQ(configuration_descriptor(device), "09 02 09 00 00 01 01 80 32"_hex);
  EXPECT_EQ(device_qualifier_descriptor(device), "0A 06 00 00 00 00 00 40 01 00"_hex);
  EXPECT_EQ(bos_descriptor(), "05 0F 05 00 00"_hex);
}

// Distinct values in every field, so a swapped byte or field shows.
TEST(VirtualDeviceTest, IdentityFieldsLandInTheirBytes) {
  VirtualDevice device = VirtualDevice::create(1);
  device.vendor_id = 0x1234;
  device.product_id = 0x5678;
  device.device_release = ReleaseNumber{.major = 0x02, .minor = 0x13};
  device.usb_release = ReleaseNumber{.major = 0x02, .minor = 0x00};
  device.device_class = 0xEF;
  device.device_subclass = 0x02;
  device.device_protocol = 0x01;
  device.configuration_count = 2;
  device.configuration_value = 5;
  device.endpoint0_in.max_packet_size = 0x0140;  // only the low byte fits bMaxPacketSize0
  device.bus_number = 4;
  device.speed = 2;
  // Two-byte fields go out low byte first: vendor 0x1234 becomes 34 12, and device release 2.13
  // becomes 13 02. The packet size 0x0140 is cut to 40.
  EXPECT_EQ(device_descriptor(device), "12 01 00 02 EF 02 01 40 34 12 78 56 13 02 02 03 04 02"_hex);
  // The qualifier carries no vendor, product or string indexes, so the configuration count 02
  // follows the packet size directly, and a zero byte closes it.
  EXPECT_EQ(device_qualifier_descriptor(device), "0A 06 00 02 EF 02 01 40 02 00"_hex);
  // Here the value 05 and the string index 01 differ, which the default device cannot show because
  // both are 1 there.
  EXPECT_EQ(configuration_descriptor(device), "09 02 09 00 00 05 01 80 32"_hex);
  const DeviceRecord record = device.device_record();
  EXPECT_EQ(record.vendor_id, 0x1234);
  EXPECT_EQ(record.product_id, 0x5678);
  EXPECT_EQ(record.device_release.descriptor_word(), 0x0213);
  EXPECT_EQ(record.bus_number, 4u);
  EXPECT_EQ(record.speed, 2u);
  EXPECT_EQ(record.configuration_value, 5);
  EXPECT_EQ(record.configuration_count, 2);
  EXPECT_EQ(record.device_class, 0xEF);
}

TEST(VirtualDeviceTest, TwoInterfacesAreNumberedInOrder) {
  VirtualDevice device = VirtualDevice::create(0);
  // The name takes index 5, the first one free after the four default strings, and shows up as the
  // last byte of this interface's descriptor.
  ASSERT_TRUE(
      device.add_interface(3, 1, 1, "first", {{0x81, 3, 8, 10}}, recording_handler("04 24 01 02"_hex)));
  ASSERT_TRUE(device.add_interface(0xFF, 0, 0, std::nullopt, {{0x02, 2, 512, 0}, {0x83, 2, 512, 0}},
                                   recording_handler()));
  // The total length 0x34 is 52: 9 for the header, 9 + 4 + 7 for the first interface with its
  // class descriptor and one endpoint, and 9 + 7 + 7 for the second. The class descriptor has to
  // sit between the interface and its endpoints.
  EXPECT_EQ(configuration_descriptor(device),
            "09 02 34 00 02 01 01 80 32"
            " 09 04 00 00 01 03 01 01 05  04 24 01 02  07 05 81 03 08 00 0A"
            " 09 04 01 00 02 FF 00 00 00  07 05 02 02 00 02 00  07 05 83 02 00 02 00"_hex);
  EXPECT_EQ(device.device_record().interfaces, (std::vector<InterfaceRecord>{{3, 1, 1}, {0xFF, 0, 0}}));
  // Index 0 stands for no string in USB descriptors, so an unnamed interface needs no table entry.
  EXPECT_EQ(device.interfaces()[1].name_string, 0);
  EXPECT_EQ(device.strings().get(6), std::nullopt);  // the unnamed interface added nothing
}

TEST(VirtualDeviceTest, ClassDescriptorIsTakenOnceWhenTheInterfaceIsAdded) {
  // Keeping the concrete handler type lets the test change the descriptor later, in the same
  // object the device holds.
  auto handler = std::make_shared<LockedHandler<RecordingHandler, InterfaceHandler>>("03 21 01"_hex);
  VirtualDevice device = VirtualDevice::create(0);
  ASSERT_TRUE(device.add_interface(3, 0, 0, std::nullopt, {}, handler));
  // The temporary guard is released at the end of this statement. The new descriptor is five bytes
  // long, so if it were read again the total length would be 0x17 instead of 0x15, which is 9 + 9
  // + 3.
  handler->lock().value()->descriptor = "05 21 01 02 03"_hex;
  EXPECT_EQ(configuration_descriptor(device),
            "09 02 15 00 01 01 01 80 32 09 04 00 00 00 03 00 00 00 03 21 01"_hex);
}

TEST(VirtualDeviceTest, AddInterfaceRefusesWithoutChangingTheDevice) {
  VirtualDevice device = VirtualDevice::create(0);
  // 127 ASCII letters are 127 code units, one over the limit.
  EXPECT_EQ(device.add_interface(3, 0, 0, std::string(127, 'x'), {}, recording_handler()),
            std::unexpected(std::string("text longer than 126 UTF-16 code units")));
  EXPECT_EQ(device.add_interface(3, 0, 0, "name", {}, nullptr),
            std::unexpected(std::string("interface without a handler")));

  // An exception that leaves a scope while its guard is alive breaks the lock for good. Adding an
  // interface reads the class descriptor through that lock, so it has to fail and report the
  // lock's own message.
  SharedInterfaceHandler broken = recording_handler();
  EXPECT_THROW(
      {
        auto guard = broken->lock();
        throw std::runtime_error("fails while holding the lock");
      },
      std::runtime_error);
  EXPECT_EQ(device.add_interface(3, 0, 0, "name", {}, broken),
            std::unexpected(std::string(BrokenLock::message)));

  // All three refusals are checked together: a half-finished add would leave an interface in the
  // list or a name at index 5.
  EXPECT_TRUE(device.interfaces().empty());
  EXPECT_EQ(device.strings().get(5), std::nullopt);  // the name was given back
}

TEST(VirtualDeviceTest, SetterFreesItsIndexAndTakesItBack) {
  VirtualDevice device = VirtualDevice::create(0);
  // The setter returns the text it replaced. It frees index 3 before adding the new text, and
  // since the lowest free index is handed out, the new text lands on 3 again.
  EXPECT_EQ(device.set_product_string("First").value(), "Product");
  EXPECT_EQ(device.product_string(), 3);
  EXPECT_EQ(device.set_product_string("Second").value(), "First");
  EXPECT_EQ(device.product_string(), 3);
  EXPECT_EQ(device.strings().get(3), "Second");
  EXPECT_EQ(device.strings().get(5), std::nullopt);  // one entry, not two
}

TEST(VirtualDeviceTest, RefusedTextLeavesTheStringInPlace) {
  VirtualDevice device = VirtualDevice::create(0);
  // The old text must survive a refusal, or the configuration descriptor would point at an empty
  // index.
  EXPECT_FALSE(device.set_configuration_string(std::string(127, 'x')).has_value());
  EXPECT_EQ(device.configuration_string(), 1);
  EXPECT_EQ(device.strings().get(1), "Default Configuration");  // a refused text changes nothing
}

TEST(VirtualDeviceTest, StringDescriptorsInUtf16LittleEndian) {
  VirtualDevice device = VirtualDevice::create(0);
  ASSERT_TRUE(device.set_product_string(""));
  ASSERT_TRUE(device.set_serial_string("\xF0\x9F\x98\x80"));  // U+1F600
  ASSERT_TRUE(device.set_manufacturer_string("A\xC3\xA9"));
  // Index 0 is not a text but the list of supported languages, here the single code 0x0409, low
  // byte first.
  EXPECT_EQ(string_descriptor(device, 0), "04 03 09 04"_hex);
  // An empty text is valid and gives only the two-byte header, unlike an unused index, which is an
  // error.
  EXPECT_EQ(string_descriptor(device, 3), "02 03"_hex);
  // U+1F600 lies beyond 16 bits and is split into the surrogates D83D and DE00, so the length is 2
  // + 4 = 6.
  EXPECT_EQ(string_descriptor(device, 4), "06 03 3D D8 00 DE"_hex);
  EXPECT_EQ(string_descriptor(device, 2), "06 03 41 00 E9 00"_hex);
  EXPECT_EQ(string_descriptor(device, 5), std::unexpected(std::string("Invalid string index: 5")));
  EXPECT_EQ(string_descriptor(device, 255), std::unexpected(std::string("Invalid string index: 255")));
}

TEST(VirtualDeviceTest, LongestTextFillsTheLengthByte) {
  VirtualDevice device = VirtualDevice::create(0);
  ASSERT_TRUE(device.set_product_string(std::string(126, 'z')));
  auto descriptor = string_descriptor(device, 3);
  ASSERT_TRUE(descriptor);
  // Two header bytes plus 126 units of two bytes make 254. One more unit would make 256, which no
  // longer fits the single length byte; this is where the limit of 126 comes from.
  EXPECT_EQ(descriptor->size(), 254u);
  EXPECT_EQ((*descriptor)[0], 254);
}

}  // namespace
}  // namespace device_service
