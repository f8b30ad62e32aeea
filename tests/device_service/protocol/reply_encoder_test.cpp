/*
 * Checks reply encoding against wire images written out by hand. Two device fixtures are each
 * paired with the record they must become, and both pairs feed a table of device list, import,
 * submit and unlink replies. Each row goes from a reply builder into encode_reply, and
 * encoded_size must agree with the result. Further tests pin total sizes and the overload that
 * writes into a caller's buffer. A change to a fixture needs the same change in its hand-written
 * record.
 */
#include "device_service/protocol/reply_encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_service/protocol/reply_builders.hpp"
#include "support/wire_bytes.hpp"

namespace device_service::testing {
namespace {

// The program's keyboard as a device list announces it.
DeviceRecord keyboard() {
  return DeviceRecord{DeviceIdentity{.path = "/sys/bus/0/0/0",
                      .bus_id = "0-0-0",
                      .bus_number = 0,
                      .device_number = 0,
                      .speed = 2,
                      .vendor_id = 0x1209,
                      .product_id = 0x0001,
                      .device_release = {.major = 0x01, .minor = 0x00},
                      .device_class = 0,
                      .device_subclass = 0,
                      .device_protocol = 0,
                      .configuration_value = 1,
                      .configuration_count = 1},
                      {{.class_code = 3, .subclass_code = 0, .protocol_code = 0}}};
}

// Texts are padded with zeros to fixed widths: 14 characters plus 242 zeros make 256, and 5 plus
// 27 make 32. With 24 bytes of big-endian numbers the record is 312 bytes long, and its last byte
// counts the interfaces. The interface records are left out because an import reply does not carry
// them.
Bytes keyboard_record() {
  return concat({text_bytes("/sys/bus/0/0/0"), zeros(242), text_bytes("0-0-0"), zeros(27),
                 "00 00 00 00  00 00 00 00  00 00 00 02  12 09  00 01  01 00  00 00 00  01 01  01"_hex});
}

// Every field different, so a field written in the wrong place or order shows.
DeviceRecord distinct_device() {
  // Both texts fill their fields completely, so there is no room for a terminating zero.
  return DeviceRecord{DeviceIdentity{.path = std::string(256, 'p'),
                      .bus_id = std::string(32, 'b'),
                      .bus_number = 0x01020304,
                      .device_number = 0x05060708,
                      .speed = 0x090A0B0C,
                      .vendor_id = 0x0D0E,
                      .product_id = 0x0F10,
                      .device_release = {.major = 0x11, .minor = 0x12},
                      .device_class = 0x13,
                      .device_subclass = 0x14,
                      .device_protocol = 0x15,
                      .configuration_value = 0x16,
                      .configuration_count = 0x17},
                      {{.class_code = 0x21, .subclass_code = 0x22, .protocol_code = 0x23},
                                     {.class_code = 0x31, .subclass_code = 0x32, .protocol_code = 0x33}}};
}

// The final 02 is the interface count, matching the two interfaces of the fixture; their own
// records are added by the device list row.
Bytes distinct_record() {
  return concat({Bytes(256, 'p'), Bytes(32, 'b'),
                 "01 02 03 04  05 06 07 08  09 0A 0B 0C  0D 0E  0F 10  11 12  13 14 15  16 17  02"_hex});
}

// Endpoint 0x101 does not fit in one byte, so a reply that echoed it through a narrower field
// would fail.
const UsbIpHeader in_header{.command = 1, .seqnum = 0x2A, .devid = 0x10002, .direction = 1, .ep = 0x101};
const UsbIpHeader out_header{.command = 1, .seqnum = 0x2B, .devid = 0x10002, .direction = 0, .ep = 0};

struct ReplyCase {
  std::string name;
  UsbIpReply reply;
  Bytes wire;
};

// Submit replies are 48 bytes before any data: 20 of echoed header with the command changed from 1
// to 3, then 28 that start with the status. Failure statuses are negative errno values in two's
// complement, so -32 becomes FF FF FF E0 and -75 becomes FF FF FF B5.
TEST(ReplyEncoderTest, EncodesEveryReplyByteForByte) {
  // Against a 64-byte buffer all 18 bytes go out with the actual length 0x12; against 8 only the
  // first 8 do, with the length 08.
  const Bytes eighteen = "12 01 00 02 00 00 00 40 09 12 01 00 01 00 02 03 04 01"_hex;
  const std::vector<ReplyCase> cases = {
      {"devlist of no device", devlist_reply({}), "01 11 00 05 00 00 00 00 00 00 00 00"_hex},
      {"devlist of the keyboard", devlist_reply({keyboard()}),
       concat({"01 11 00 05 00 00 00 00 00 00 00 01"_hex, keyboard_record(), "03 00 00 00"_hex})},
      {"devlist of two devices, full-width texts", devlist_reply({distinct_device(), keyboard()}),
       concat({"01 11 00 05 00 00 00 00 00 00 00 02"_hex, distinct_record(), "21 22 23 00  31 32 33 00"_hex,
               keyboard_record(), "03 00 00 00"_hex})},
      {"import failure", import_reply_failure(), "01 11 00 03 00 00 00 01"_hex},
      {"import success, no interface records", import_reply_success(keyboard()),
       concat({"01 11 00 03 00 00 00 00"_hex, keyboard_record()})},
      {"IN completion with 18 bytes, shorter than the buffer", submit_reply_success(in_header, 64, eighteen),
       concat({"00 00 00 03  00 00 00 2A  00 01 00 02  00 00 00 01  00 00 01 01"_hex,
               "00 00 00 00  00 00 00 12  00 00 00 00  00 00 00 00  00 00 00 00"_hex, zeros(8), eighteen})},
      {"IN completion cut to transfer_buffer_length", submit_reply_success(in_header, 8, eighteen),
       concat({"00 00 00 03  00 00 00 2A  00 01 00 02  00 00 00 01  00 00 01 01"_hex,
               "00 00 00 00  00 00 00 08  00 00 00 00  00 00 00 00  00 00 00 00"_hex, zeros(8),
               "12 01 00 02 00 00 00 40"_hex})},
      {"IN completion without data", submit_reply_success(in_header, 8, {}),
       concat({"00 00 00 03  00 00 00 2A  00 01 00 02  00 00 00 01  00 00 01 01"_hex, zeros(28)})},
      {"OUT completion drops what the device returned", submit_reply_success(out_header, 8, eighteen),
       concat({"00 00 00 03  00 00 00 2B  00 01 00 02  00 00 00 00  00 00 00 00"_hex, zeros(28)})},
      {"failed completion: -EPIPE", submit_reply_failure(in_header),
       concat(
           {"00 00 00 03  00 00 00 2A  00 01 00 02  00 00 00 01  00 00 01 01  FF FF FF E0"_hex, zeros(24)})},
      {"overflowed completion: -EOVERFLOW, no data", submit_reply_overflow(in_header),
       concat(
           {"00 00 00 03  00 00 00 2A  00 01 00 02  00 00 00 01  00 00 01 01  FF FF FF B5"_hex, zeros(24)})},
      {"unlink reply keeps the unlink's own seqnum",
       unlink_reply({.command = 2, .seqnum = 9, .devid = 0x10002, .direction = 1, .ep = 1}),
       concat(
           {"00 00 00 04  00 00 00 09  00 01 00 02  00 00 00 01  00 00 00 01  00 00 00 00"_hex, zeros(24)})},
  };
  for (const ReplyCase& row : cases) {
    SCOPED_TRACE(row.name);
    const Bytes encoded = encode_reply(row.reply);
    EXPECT_EQ(encoded, row.wire);
    EXPECT_EQ(encoded_size(row.reply), row.wire.size());
    EXPECT_EQ(encoded.capacity(), row.wire.size()) << "reserved for exactly the message";
  }
}

// A 12-byte list header, the 312-byte record and one 4-byte interface record give 328; an import
// reply has an 8-byte header and no interface record, which gives 320.
TEST(ReplyEncoderTest, TheKeyboardsRepliesHaveTheirKnownSizes) {
  const Bytes devlist = encode_reply(devlist_reply({keyboard()}));
  ASSERT_EQ(devlist.size(), 328u);
  // The tail covers the seam between the record's interface count, 01, and the interface's class,
  // subclass, protocol and padding bytes.
  EXPECT_EQ(Bytes(devlist.end() - 5, devlist.end()), "01 03 00 00 00"_hex);
  EXPECT_EQ(encode_reply(import_reply_success(keyboard())).size(), 320u);
}

TEST(ReplyEncoderTest, EncodingIntoAKeptBufferReplacesItsContentAndKeepsItsMemory) {
  Bytes buffer;
  // The longer reply has to go first: the 48-byte unlink reply then fits in the memory left by 328
  // bytes, so no reallocation is needed.
  encode_reply(devlist_reply({keyboard()}), buffer);
  const std::size_t capacity = buffer.capacity();
  const std::uint8_t* memory = buffer.data();

  const UsbIpReply unlink = unlink_reply(in_header);
  encode_reply(unlink, buffer);
  // Comparing with a fresh encoding catches leftover bytes of the longer reply.
  EXPECT_EQ(buffer, encode_reply(unlink));
  EXPECT_EQ(buffer.capacity(), capacity);
  EXPECT_EQ(buffer.data(), memory);
}

}  // namespace
}  // namespace device_service::testing
