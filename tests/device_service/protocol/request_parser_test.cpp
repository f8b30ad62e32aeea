/*
 * Feeds byte sequences to parse_request and checks which of three outcomes comes back: a parsed
 * request with the number of bytes it took, a call for more bytes, or a refusal. The shared table
 * of valid requests is run with trailing bytes, cut at each shorter length, and joined into one
 * stream. Hand-written wires then probe refusals, size limits and the hints given while a request
 * is incomplete. The last test covers how an IoError is rendered as text.
 */
#include "device_service/protocol/request_parser.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request_tables.hpp"
#include "support/wire_bytes.hpp"

namespace device_service::testing {
namespace {

using ::testing::HasSubstr;

// The four extra bytes look like the start of another device list request, so a parser that read
// on would be noticed through consumed.
TEST(RequestParserTest, ReadsEveryRequestKindAndTakesExactlyItsBytes) {
  for (const RequestCase& row : request_cases()) {
    SCOPED_TRACE(row.name);
    // Whatever follows belongs to the next request and is left alone.
    const Bytes followed = concat({row.wire, "01 11 80 05"_hex});
    const ParseResult result = parse_request(followed);
    const auto* parsed = std::get_if<ParsedRequest>(&result);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->request, row.request);
    EXPECT_EQ(parsed->consumed, row.wire.size());
  }
}

// Requests can arrive in pieces, so no cut may be taken as complete or refused. Size 0 is
// included: empty input also asks for more.
TEST(RequestParserTest, EveryProperPrefixOfARequestNeedsMoreBytes) {
  for (const RequestCase& row : request_cases()) {
    SCOPED_TRACE(row.name);
    for (std::size_t size = 0; size < row.wire.size(); ++size) {
      EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(parse_request(std::span(row.wire).first(size))))
          << "prefix of " << size << " bytes";
    }
  }
}

TEST(RequestParserTest, RequestsBackToBackAreReadInOrder) {
  Bytes stream;
  std::vector<UsbIpRequest> expected;
  for (const RequestCase& row : request_cases()) {
    stream.insert(stream.end(), row.wire.begin(), row.wire.end());
    expected.push_back(row.request);
  }
  std::vector<UsbIpRequest> read;
  std::span<const std::uint8_t> rest(stream);
  // The loop advances only by consumed, so a wrong count makes the next parse start in the wrong
  // place, and a count of zero would never end it.
  while (!rest.empty()) {
    ParseResult result = parse_request(rest);
    auto* parsed = std::get_if<ParsedRequest>(&result);
    ASSERT_NE(parsed, nullptr) << "after " << read.size() << " requests";
    read.push_back(std::move(parsed->request));
    rest = rest.subspan(parsed->consumed);
  }
  EXPECT_EQ(read, expected);
}

struct RefusalCase {
  std::string name;
  Bytes wire;  // exactly the bytes that settle the refusal
  std::string message;
};

// Each wire stops at the end of the field that decides: byte 2 for the version, 4 for the code, 16
// for the direction, 28 for the transfer length and 36 for the packet count. A refusal therefore
// must not wait for the rest of the 48-byte header.
TEST(RequestParserTest, RefusesAsSoonAsTheOffendingFieldIsIn) {
  // Both limits are probed one step above: 0x01000001 is 16777217 and 0x401 is 1025. The packet
  // limit holds for both directions, as the 1025 row is IN and the 0xFFFFFFFE row is OUT.
  const std::vector<RefusalCase> cases = {
      {"version 0x0110", "01 10"_hex, "Unknown version: 0x110"},
      {"version 0xFFFF", "FF FF"_hex, "Unknown version: 0xFFFF"},
      {"code 3", "00 00 00 03"_hex, "Unknown command: 0x03"},
      {"OP_REP_DEVLIST sent to the server", "01 11 00 05"_hex, "Unknown command: 0x05"},
      {"submit with direction 2", "00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 02"_hex,
       "Unknown direction: 0x02"},
      {"unlink with direction 0x100", "00 00 00 02  00 00 00 01  00 00 00 00  00 00 01 00"_hex,
       "Unknown direction: 0x100"},
      {"OUT of 0xFFFFFFFF bytes",
       "00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  FF FF FF FF"_hex,
       "OUT transfer of 4294967295 bytes is above the limit of 16777216"},
      {"OUT of 16 MiB + 1",
       "00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  01 00 00 01"_hex,
       "OUT transfer of 16777217 bytes is above the limit of 16777216"},
      {"1025 isochronous packets",
       "00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 08"
       "00 00 00 00  00 00 04 01"_hex,
       "1025 isochronous packets are above the limit of 1024"},
      {"0xFFFFFFFE isochronous packets",
       "00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
       "00 00 00 00  FF FF FF FE"_hex,
       "4294967294 isochronous packets are above the limit of 1024"},
  };
  for (const RefusalCase& row : cases) {
    SCOPED_TRACE(row.name);
    const ParseResult result = parse_request(row.wire);
    const auto* refused = std::get_if<RefusedRequest>(&result);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->error.kind, IoErrorKind::other);
    EXPECT_EQ(refused->error.message, row.message);
    // One byte less and nothing is settled yet.
    EXPECT_TRUE(
        std::holds_alternative<NeedMoreBytes>(parse_request(std::span(row.wire).first(row.wire.size() - 1))));
  }
}

// Exactly 16 MiB (0x01000000) and exactly 1024 packets (0x400) are still accepted, so a complete
// header alone yields a wait, not a refusal.
TEST(RequestParserTest, SizesAtTheLimitsWaitForTheirBytes) {
  const Bytes out_at_limit =
      "00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  01 00 00 00"
      "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00"_hex;
  EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(parse_request(out_at_limit)));

  const Bytes iso_at_limit =
      "00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00"
      "00 00 00 00  00 00 04 00  00 00 00 00  00 00 00 00 00 00 00 00"_hex;
  EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(parse_request(iso_at_limit)));
  // Each packet descriptor takes 16 bytes, so 1024 of them add 16384 to the 48-byte header.
  const ParseResult whole = parse_request(concat({iso_at_limit, zeros(16 * 1024)}));
  ASSERT_TRUE(std::holds_alternative<ParsedRequest>(whole));
  EXPECT_EQ(std::get<ParsedRequest>(whole).consumed, 48u + 16 * 1024);
}

TEST(RequestParserTest, AnInTransferAnnouncingFourGibibytesIsJustItsHeader) {
  // IN data comes back in the reply, so its announced length costs the reader nothing.
  const Bytes wire =
      "00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 01  00 00 00 01  00 00 00 00  FF FF FF FF"
      "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00"_hex;
  const ParseResult result = parse_request(wire);
  ASSERT_TRUE(std::holds_alternative<ParsedRequest>(result));
  // The 16 MiB limit is not applied to an IN length, so 4294967295 announced bytes are neither
  // refused nor waited for.
  EXPECT_EQ(std::get<ParsedRequest>(result).consumed, 48u);
}

// What the parser tells its reader before the request is whole: the code once it is in behind an
// accepted version, and the size of a submit's body once its fixed part is in.
TEST(RequestParserTest, NeedingMoreTellsTheCodeAndTheBodySizeOnceKnown) {
  // An empty optional stands for any other outcome, so a wrong one fails the comparison instead of
  // being dereferenced.
  const auto need = [](const Bytes& bytes) -> std::optional<NeedMoreBytes> {
    const ParseResult result = parse_request(bytes);
    if (const auto* more = std::get_if<NeedMoreBytes>(&result)) return *more;
    return std::nullopt;
  };
  // Only half of the code has arrived, so nothing is reported yet; the fourth byte completes
  // 0x8005.
  EXPECT_EQ(need("01 11 80"_hex), NeedMoreBytes{});
  EXPECT_EQ(need("01 11 80 05"_hex), NeedMoreBytes{0x8005});
  EXPECT_EQ(need("00 00 00 01  00 00 00 01"_hex), NeedMoreBytes{1});
  const Bytes out_submit_header =
      "00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 05"
      "00 00 00 00  00 00 00 02  00 00 00 00  00 00 00 00 00 00 00 00"_hex;
  // 5 data bytes plus 2 descriptors of 16 bytes give a body of 37; the 48 header bytes are not
  // counted.
  EXPECT_EQ(need(out_submit_header), (NeedMoreBytes{1, 5 + 2 * 16}));
  const auto unknown = parse_request("00 00 00 03"_hex);
  ASSERT_TRUE(std::holds_alternative<RefusedRequest>(unknown));
  // The code is reported although it was refused, because version 0 in front of it was accepted.
  EXPECT_EQ(std::get<RefusedRequest>(unknown).code, 0x0003);
  const auto wrong_version = parse_request("01 10 80 05"_hex);
  ASSERT_TRUE(std::holds_alternative<RefusedRequest>(wrong_version));
  // The bytes 80 05 are present, but behind a refused version they are not reported as a code.
  EXPECT_EQ(std::get<RefusedRequest>(wrong_version).code, std::nullopt);
  EXPECT_EQ(request_code_name(0x8005), "OP_REQ_DEVLIST");
  EXPECT_EQ(request_code_name(0x8003), "OP_REQ_IMPORT");
  EXPECT_EQ(request_code_name(1), "USBIP_CMD_SUBMIT");
  EXPECT_EQ(request_code_name(2), "USBIP_CMD_UNLINK");
  EXPECT_EQ(request_code_name(3), "Unknown");
}

TEST(IoErrorTest, RenderingNamesKindMessageAndOsCode) {
  EXPECT_EQ(render(IoError::other("Unknown command: 0x03")),
            "IoError { kind: other, message: \"Unknown command: 0x03\" }");
  // The number and text of a connection reset differ between platforms, so the expectations take
  // both from the standard library.
  const std::string reset = render(IoError::from_os(std::make_error_code(std::errc::connection_reset)));
  EXPECT_THAT(reset, HasSubstr("kind: os error"));
  EXPECT_THAT(reset, HasSubstr(fmt::format("code: {}", static_cast<int>(std::errc::connection_reset))));
  EXPECT_THAT(reset, HasSubstr(std::make_error_code(std::errc::connection_reset).message()));
}

}  // namespace
}  // namespace device_service::testing
