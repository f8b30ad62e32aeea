// How the client frames and reads the server's replies, from replies written out by hand: a
// framing slip would read a reply short or take the next one's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client_wire/byte_order.hpp"
#include "client_wire/reply_fields.hpp"
#include "client_wire/reply_framing.hpp"
#include "support/hex.hpp"

namespace client_wire {
namespace {

using device_service::test_support::operator""_hex;

// A device record whose last byte, bNumInterfaces, is `interfaces`.
Bytes record(std::uint8_t interfaces) {
  // The count lands at offset 311, where the framing looks for it. The other fields stay zero
  // because framing does not read them.
  Bytes bytes(312, 0);
  bytes.back() = interfaces;
  return bytes;
}

Bytes join(std::vector<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Turning the outcome into text lets one string in a table row state both the kind and its number
// or reason, and a failed comparison prints readably.
std::string describe(const Framing& framing) {
  if (const auto* more = std::get_if<NeedMore>(&framing)) return "need " + std::to_string(more->at_least);
  if (const auto* complete = std::get_if<Complete>(&framing))
    return "complete " + std::to_string(complete->size);
  return "malformed: " + std::get<Malformed>(framing).reason;
}

// One row: the bytes received so far, the framing to apply, and the outcome in the words of
// describe.
struct FramingCase {
  std::string name;
  // A std::function holds both the plain framing functions and the lambdas that fix a limit.
  std::function<Framing(std::span<const std::uint8_t>)> frame;
  Bytes received;
  std::string expected;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const FramingCase& row, std::ostream* out) {
  *out << row.name;
}

// The framing takes its limit as a second argument, while a row calls with the bytes alone, so
// these wrappers fix it. Two devices are exactly at the limit here and one too many for the next
// wrapper.
const auto devlist_of_two = [](std::span<const std::uint8_t> bytes) { return frame_devlist_reply(bytes, 2); };
const auto devlist_of_one = [](std::span<const std::uint8_t> bytes) { return frame_devlist_reply(bytes, 1); };
const auto submit_of_8 = [](std::span<const std::uint8_t> bytes) { return frame_submit_reply(bytes, 8); };

// A header that announces two devices with no record behind it, so the least that can follow is 12
// + 312 = 324 bytes.
const Bytes two_devices = "0111 0005 00000000 00000002"_hex;
// Ten four-byte fields and eight bytes of padding make the 48-byte header. The seventh field is
// the length 8, and no data follows: the size is known as 56 before the data has come.
const Bytes submit_header_with_length_8 =
    "00000003 00000001 00010002 00000001 00000001 00000000 00000008 00000000 00000000 00000000"
    " 0000000000000000"_hex;

// The rows go from too few bytes to a whole reply for each kind. The full device list adds up as
// 12 + (312 + 2 * 4) + (312 + 4) = 648, so a framing that used the first record's interface count
// for both would miss it.
std::vector<FramingCase> framing_cases() {
  return {
      {"DeviceListHeaderNotYetIn", devlist_of_two, "0111 0005 00"_hex, "need 12"},
      {"EmptyDeviceList", devlist_of_two, "0111 0005 00000000 00000000"_hex, "complete 12"},
      {"DeviceListWaitsForTheFirstRecord", devlist_of_two, two_devices, "need 324"},
      // 12 + 312 + 2 interface records of 4, then the second record.
      {"InterfaceRecordsComeBeforeTheNextDevice", devlist_of_two, join({two_devices, record(2)}), "need 644"},
      {"DeviceListSizedByEveryRecord", devlist_of_two,
       join({two_devices, record(2), "03000000 03000000"_hex, record(1)}), "complete 648"},
      {"MoreDevicesThanAllowed", devlist_of_one, two_devices, "malformed: a list of 2 devices"},
      {"ImportHeaderNotYetIn", frame_import_reply, "0111 0003 000000"_hex, "need 8"},
      {"RefusedImportIsItsHeader", frame_import_reply, "0111 0003 00000001"_hex, "complete 8"},
      {"ImportCarriesTheRecord", frame_import_reply, "0111 0003 00000000"_hex, "complete 320"},
      {"SubmitReplyHeaderNotYetIn", submit_of_8, Bytes(47, 0), "need 48"},
      {"SubmitReplySizedByActualLength", submit_of_8, submit_header_with_length_8, "complete 56"},
      {"SubmitReplyLongerThanAskedFor", [](auto bytes) { return frame_submit_reply(bytes, 7); },
       submit_header_with_length_8, "malformed: actual_length 8 above the 7 asked for"},
      {"UnlinkReplyNotYetIn", frame_unlink_reply, Bytes(20, 0), "need 48"},
      {"UnlinkReply", frame_unlink_reply, Bytes(48, 0), "complete 48"},
  };
}

class ReplyFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ReplyFramingTest, TellsWhereTheReplyEnds) {
  EXPECT_EQ(describe(GetParam().frame(GetParam().received)), GetParam().expected);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyFramingTest, ::testing::ValuesIn(framing_cases()),
                         [](const auto& info) { return info.param.name; });

// All ten fields have different values, so a field read from its neighbour's offset fails.
TEST(ReplyFieldsTest, SubmitReplyHeaderReadsEachFieldFromItsOffset) {
  const Bytes reply =
      "00000003 00000007 00010002 00000001 00000005 ffffffe0 00000008 00000011 00000012 00000013"
      " 0000000000000000"_hex;
  const SubmitReplyHeader header = submit_reply_header(reply);
  EXPECT_EQ(header.command, 3u);
  EXPECT_EQ(header.seqnum, 7u);
  EXPECT_EQ(header.devid, 0x00010002u);
  EXPECT_EQ(header.direction, 1u);
  EXPECT_EQ(header.ep, 5u);
  // The bytes ffffffe0 are 32 below 2^32, which is -32 once read as signed.
  EXPECT_EQ(header.status, -32);
  EXPECT_EQ(header.actual_length, 8u);
  EXPECT_EQ(header.start_frame, 0x11u);
  EXPECT_EQ(header.number_of_packets, 0x12u);
  EXPECT_EQ(header.error_count, 0x13u);
}

// The three values differ, so swapping the two 16-bit fields or misplacing the status shows.
TEST(ReplyFieldsTest, OpReplyHeaderReadsVersionCodeAndStatus) {
  const OpReplyHeader header = op_reply_header("0111 0003 00000001"_hex);
  EXPECT_EQ(header.version, 0x0111);
  EXPECT_EQ(header.code, 0x0003);
  EXPECT_EQ(header.status, 1u);
}

// A record whose bus id field starts with `busid`; the busnum after the field starts with a
// non-zero byte, which a reading that runs past the field would take.
Bytes record_with_busid(std::string_view busid) {
  Bytes bytes = record(1);
  // The field covers offsets 256 to 287, so `busid` may have at most 32 characters; the byte set
  // next is the first one behind it.
  std::ranges::copy(busid, bytes.begin() + 256);
  bytes[288] = 'y';
  return bytes;
}

TEST(ReplyFieldsTest, BusIdEndsAtTheFirstZeroOrWithItsField) {
  // The length 8 is given explicitly because a conversion from the bare literal would stop at the
  // zero. The "xy" behind it must not show up in the result.
  EXPECT_EQ(record_bus_id(record_with_busid(std::string_view("0-0-0\0xy", 8))), "0-0-0");
  // With all 32 bytes in use there is no zero to stop at, so the field's own end has to.
  EXPECT_EQ(record_bus_id(record_with_busid(std::string(32, 'x'))), std::string(32, 'x'));
}

}  // namespace
}  // namespace client_wire
