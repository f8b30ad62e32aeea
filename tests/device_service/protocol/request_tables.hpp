/*
 * Supplies the table that the parser tests loop over, pairing complete wire requests with the
 * values expected from parsing them. Each row must hold exactly one request with nothing after it,
 * because the tests compare its length with the bytes consumed and also cut and join the wires.
 * Fields that a row leaves out of its expected value rely on the defaults of the request types, so
 * a changed default can break a row.
 */
#pragma once

// Every request kind as it travels on the wire, with the value it reads as.

#include <string>
#include <vector>

#include "device_service/protocol/messages.hpp"
#include "support/wire_bytes.hpp"

namespace device_service::testing {

struct RequestCase {
  std::string name;
  Bytes wire;
  UsbIpRequest request;
};

// Copies the text without a terminator or a length check, so it must fit the busid field; 32
// characters fill it. Bytes after a shorter text keep their default, which has to match the zeros
// on the wire.
inline OpReqImport import_of(std::string_view bus_id) {
  OpReqImport request;
  std::ranges::copy(bus_id, request.busid.begin());
  return request;
}

// A submit has 48 fixed bytes, then OUT data, then 16 bytes per isochronous packet: 3 data bytes
// and 2 packets make 48 + 3 + 32 = 83. IN rows carry no data whatever their length field says, and
// a packet count of 0xFFFFFFFF adds no descriptors. The upper half of the first word is the
// version, so 01 11 00 01 still gives command 1. The last 24 bytes of an unlink, 0xEE here, do not
// reach the value.
inline std::vector<RequestCase> request_cases() {
  // Setup bytes keep their wire order in the expected value, so the length 18 stays 12 00 while
  // the header before it is big-endian.
  const auto get_device_descriptor = "80 06 00 01 00 00 12 00"_hex;
  return {
      {"devlist", "01 11 80 05 00 00 00 00"_hex, OpReqDevlist{}},
      {"devlist with version 0", "00 00 80 05 00 00 00 00"_hex, OpReqDevlist{}},
      {"devlist with a status, ignored", "01 11 80 05 00 00 00 07"_hex, OpReqDevlist{.status = 7}},
      {"import", concat({"01 11 80 03 00 00 00 00"_hex, text_bytes("0-0-0"), zeros(27)}), import_of("0-0-0")},
      {"import with a bus id filling the field", concat({"00 00 80 03 00 00 00 00"_hex, Bytes(32, 'x')}),
       import_of(std::string(32, 'x'))},
      {"submit IN on endpoint 0",
       concat({"00 00 00 01  00 00 00 2A  00 01 00 02  00 00 00 01  00 00 00 00"_hex,
               "00 00 02 00  00 00 00 12  00 00 00 00  00 00 00 00  00 00 00 00"_hex, get_device_descriptor}),
       UsbIpCmdSubmit{.header = {.command = 1, .seqnum = 0x2A, .devid = 0x10002, .direction = 1, .ep = 0},
                      .transfer_flags = 0x200,
                      .transfer_buffer_length = 0x12,
                      .setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}}},
      {"submit IN with number_of_packets 0xFFFFFFFF",
       concat({"00 00 00 01  00 00 00 05  00 00 00 00  00 00 00 01  00 00 00 01"_hex,
               "00 00 00 00  00 00 00 08  00 00 00 00  FF FF FF FF  00 00 00 0A"_hex, zeros(8)}),
       UsbIpCmdSubmit{.header = {.command = 1, .seqnum = 5, .devid = 0, .direction = 1, .ep = 1},
                      .transfer_buffer_length = 8,
                      .number_of_packets = 0xFFFFFFFF,
                      .interval = 10}},
      {"submit OUT with 8 data bytes",
       concat({"00 00 00 01  00 00 00 06  00 00 00 00  00 00 00 00  00 00 00 00"_hex,
               "00 00 00 00  00 00 00 08  00 00 00 00  00 00 00 00  00 00 00 00"_hex,
               "21 09 00 02 00 00 08 00"_hex, "01 02 03 04 05 06 07 08"_hex}),
       UsbIpCmdSubmit{.header = {.command = 1, .seqnum = 6, .devid = 0, .direction = 0, .ep = 0},
                      .transfer_buffer_length = 8,
                      .setup = {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00},
                      .transfer_buffer = {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"submit OUT with data and 2 isochronous packets",
       concat({"01 11 00 01  00 00 00 07  00 00 00 00  00 00 00 00  00 00 00 02"_hex,
               "00 00 00 00  00 00 00 03  00 00 00 09  00 00 00 02  00 00 00 01"_hex, zeros(8),
               "AA BB CC"_hex, Bytes(32, 0x5A)}),
       UsbIpCmdSubmit{.header = {.command = 1, .seqnum = 7, .devid = 0, .direction = 0, .ep = 2},
                      .transfer_buffer_length = 3,
                      .start_frame = 9,
                      .number_of_packets = 2,
                      .interval = 1,
                      .transfer_buffer = {0xAA, 0xBB, 0xCC},
                      .iso_packet_descriptor = Bytes(32, 0x5A)}},
      {"submit IN with 2 isochronous packets",
       concat({"00 00 00 01  00 00 00 08  00 00 00 00  00 00 00 01  00 00 00 02"_hex,
               "00 00 00 00  00 00 04 00  00 00 00 00  00 00 00 02  00 00 00 01"_hex, zeros(8),
               Bytes(32, 0xA5)}),
       UsbIpCmdSubmit{.header = {.command = 1, .seqnum = 8, .devid = 0, .direction = 1, .ep = 2},
                      .transfer_buffer_length = 0x400,
                      .number_of_packets = 2,
                      .interval = 1,
                      .iso_packet_descriptor = Bytes(32, 0xA5)}},
      {"unlink",
       concat({"00 00 00 02  00 00 00 09  00 01 00 02  00 00 00 01  00 00 00 01  00 00 00 08"_hex,
               Bytes(24, 0xEE)}),
       UsbIpCmdUnlink{.header = {.command = 2, .seqnum = 9, .devid = 0x10002, .direction = 1, .ep = 1},
                      .unlink_seqnum = 8}},
  };
}

}  // namespace device_service::testing
