// The client's requests against the wire tables, written out by hand: a slip here that the
// server's parser shares would pass every test that speaks through this client.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "client_wire/requests.hpp"
#include "support/hex.hpp"

namespace client_wire {
namespace {

using device_service::test_support::operator""_hex;

// Each row pairs the bytes a request builder returned with the same message spelled out in hex,
// and one parameterized test compares the two. The builders run while the rows are made, so the
// test body sees only finished byte strings. A row's name serves both as the test's name suffix
// and as the text gtest prints for the parameter.
struct RequestCase {
  std::string name;
  Bytes encoded;
  Bytes expected;
};

void PrintTo(const RequestCase& row, std::ostream* out) {
  *out << row.name;
}

// Goes to an OUT submit, where it must end the message, and to an IN submit, where it must not
// appear.
const Bytes two_bytes{0xa1, 0xb2};
// Parentheses matter: braces would make a string of two characters. At 32 the id fills its field
// and leaves no room for padding.
const std::string full_busid(32, 'x');

std::vector<RequestCase> request_cases() {
  return {
      {"DeviceList", devlist_request(), "0111 8005 00000000"_hex},
      {"ImportPadsTheBusIdWithZeros", import_request("0-0-0"),
       "0111 8003 00000000 302d302d30 000000 00000000 00000000 00000000 00000000 00000000 00000000"_hex},
      {"ImportOfAFullBusIdHasNoZero", import_request(full_busid),
       "0111 8003 00000000 7878787878787878 7878787878787878 7878787878787878 7878787878787878"_hex},
      // GET_DESCRIPTOR(string 3, US English): value and index go little-endian into the setup bytes.
      {"ControlIn", submit_request(7, direction_in, 0, 255, setup_bytes(0x80, 0x06, 0x0303, 0x0409, 255)),
       "00000001 00000007 00010002 00000001 00000000 00000000 000000ff 00000000 00000000 00000000"
       " 80 06 0303 0904 ff00"_hex},
      {"ControlOutCarriesItsData",
       submit_request(0x01020304, direction_out, 0, 2, setup_bytes(0x21, 0x09, 0x0200, 0, 2), two_bytes,
                      0x00020003),
       "00000001 01020304 00020003 00000000 00000000 00000000 00000002 00000000 00000000 00000000"
       " 21 09 0002 0000 0200 a1b2"_hex},
      {"InTransferSendsNoData", submit_request(9, direction_in, 1, 8, SetupBytes{}, two_bytes),
       "00000001 00000009 00010002 00000001 00000001 00000000 00000008 00000000 00000000 00000000"
       " 0000000000000000"_hex},
      {"UnlinkNamesTheTransferToCancel", unlink_request(10, 9),
       "00000002 0000000a 00010002 00000001 00000001 00000009"
       " 0000000000000000 0000000000000000 0000000000000000"_hex},
  };
}

class RequestEncodingTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestEncodingTest, MatchesTheWireLayout) {
  EXPECT_EQ(GetParam().encoded, GetParam().expected);
}

// gtest accepts only letters, digits and underscores in these names, and each must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Requests, RequestEncodingTest, ::testing::ValuesIn(request_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace client_wire
