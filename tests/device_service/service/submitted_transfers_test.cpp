// Transfers a client submits to the imported keyboard, and their completions.

#include "support/service_fixture.hpp"

namespace device_service::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// Submitted transfers.

SetupBytes get_descriptor(std::uint16_t type_and_index, std::uint16_t length, std::uint16_t language = 0) {
  // The high byte of type_and_index is the descriptor type and the low byte its index, so 0x0305
  // asks for string 5. In the setup packet the language comes before the length, the reverse of
  // this helper's parameters. The length here is separate from the transfer_buffer_length a test
  // passes to submit_request: a row may ask for 64 bytes and offer room for 8.
  return setup_bytes(0x80, 6, type_and_index, language, length);
}

// bLength, 03, then the text in UTF-16LE (all of the keyboard's texts are ASCII).
Bytes string_descriptor(std::string_view text) {
  // The length byte counts itself and the type byte as well as the text: "QRVKBD" gives 2 + 2 * 6
  // = 14. The cast keeps only the low byte, so a text may have at most 126 characters; 127 would
  // give 256 and wrap to 0.
  Bytes out{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (const char c : text) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

// A transfer that cannot be served fails alone: the connection serves the next request.
TEST_F(ServiceTest, SubmitBeforeImportFailsAndTheConnectionGoesOn) {
  LogCapture log;
  UsbIpTestClient client = connect();
  // The same poll is valid once the keyboard is imported, so the stall comes from the missing
  // import and not from the endpoint.
  const SubmitReply reply = submit(client, submit_request(7, direction_in, keyboard_ep, 8, no_setup));
  expect_echo(reply, 7, direction_in, keyboard_ep);
  EXPECT_EQ(reply.status, stall);
  EXPECT_EQ(reply.actual_length, 0u);
  // Asking for the list on the same connection proves that it still serves, and that the failed
  // submit left the keyboard free for import.
  EXPECT_EQ(hex(list(client)), hex(list_with_keyboard));
  EXPECT_THAT(log.records(), Contains(AllOf(Field(&CapturedRecord::level, LogLevel::Warn),
                                            Field(&CapturedRecord::target, std::string(service_log_target)),
                                            Field(&CapturedRecord::message, HasSubstr("USBIP_CMD_SUBMIT")))));
}

// The fields up to setup build the request; the rest is what must come back. The size of data is
// also the expected actual_length.
struct SubmitCase {
  std::string name;
  std::uint32_t direction;
  std::uint32_t ep;
  std::uint32_t transfer_buffer_length;
  SetupBytes setup;
  std::int32_t status;
  Bytes data;
  std::string warning;  // logged by the service, if any
};

// Run in this order on one imported connection, so each case also shows that the one before it
// left the connection serving.
const std::vector<SubmitCase> submit_cases{
    {"OUT endpoint 1 does not exist", direction_out, 1, 0, no_setup, stall, {}, "Endpoint 01 not found"},
    {"IN endpoint 2 does not exist", direction_in, 2, 8, no_setup, stall, {}, "Endpoint 82 not found"},
    {"ep 0x101 is looked up by its low byte and echoed whole", direction_in, 0x101, 8, no_setup, 0,
     "04 00 35 00 00 00 00 00"_hex, ""},
    {"device descriptor in full", direction_in, 0, 64, get_descriptor(0x0100, 64), 0,
     test_support::keyboard_bytes::device_descriptor, ""},
    {"IN data is cut to transfer_buffer_length", direction_in, 0, 8, get_descriptor(0x0100, 64), 0,
     "12 01 00 00 00 00 00 40"_hex, ""},
    {"refused control request",
     direction_in,
     0,
     2,
     setup_bytes(0xA0, 1, 0, 0, 2),
     stall,
     {},
     "Error handling URB: not implemented: control in"},
    {"string index beyond the table",
     direction_in,
     0,
     255,
     get_descriptor(0x0306, 255, 0x0409),
     stall,
     {},
     "Error handling URB: Invalid string index: 6"},
    {"OUT completion carries no data", direction_out, 0, 1, setup_bytes(0x00, 9, 1, 0, 1), 0, {}, ""},
};

TEST_F(ServiceTest, SubmittedTransfersAreAnsweredInTurn) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  // The two rows with missing endpoints run before the poll, so the chord arriving in the third
  // row also shows that they took nothing off the queue.
  queue(chord);  // for the one poll among the cases
  std::uint32_t seqnum = 100;
  for (const SubmitCase& row : submit_cases) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row keeps a warning from an earlier row from satisfying, or
    // failing, the checks of this one.
    LogCapture log;
    ++seqnum;
    // An OUT submit is followed on the wire by as many bytes as its transfer_buffer_length says,
    // so the filler must match it or the next request would be read from the wrong place. For IN
    // the length is only room for the reply, and nothing is sent.
    const Bytes out_data(row.direction == direction_out ? row.transfer_buffer_length : 0, 0xAB);
    const SubmitReply reply = submit(client, submit_request(seqnum, row.direction, row.ep,
                                                            row.transfer_buffer_length, row.setup, out_data));
    expect_echo(reply, seqnum, row.direction, row.ep);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.actual_length, row.data.size());
    EXPECT_EQ(hex(reply.data), hex(row.data));
    // The whole record is compared, so the message must match in full, unlike the substring match
    // in the test above. The endpoint in it is an address with the direction in its top bit: IN
    // endpoint 2 is 0x80 + 2 = 82, OUT endpoint 1 is plain 01.
    const CapturedRecord warning{LogLevel::Warn, std::string(service_log_target), row.warning};
    if (row.warning.empty()) {
      // A row without a warning allows none from any target, not just from the service.
      EXPECT_THAT(log.records(), ::testing::Not(Contains(Field(&CapturedRecord::level, LogLevel::Warn))));
    } else {
      EXPECT_THAT(log.records(), Contains(warning));
    }
  }
}

// An unlink cancels nothing, since every transfer is answered before the next is read; its reply
// carries its own seqnum, not the one it names.
TEST_F(ServiceTest, UnlinkIsAnsweredWithItsOwnSeqnum) {
  LogCapture log;
  UsbIpTestClient client = connect();
  must(client.send(unlink_request(0x51, 0x2A)), "send USBIP_CMD_UNLINK");
  // The reply is six 32-bit words, the last being status 0, and 24 bytes of padding: 24 + 24 = 48.
  // Nothing was imported on this connection, so the answer does not depend on holding a device.
  EXPECT_EQ(hex(must(client.read_exact(48), "read USBIP_RET_UNLINK")),
            hex(concat({"00000004 00000051 00010002 00000001 00000001 00000000"_hex, zeros(24)})));
  // The log names the transfer to be unlinked, 0x2A, where the reply carries 0x51. The text is
  // compared exactly, including the padding before the number.
  EXPECT_THAT(log.records(), Contains(CapturedRecord{LogLevel::Trace, std::string(service_log_target),
                                                     "Got USBIP_CMD_UNLINK for         2a"}));
}

// What a Linux host does once it has attached the keyboard, then its interrupt polls around one
// queued chord.
TEST_F(ServiceTest, HostEnumeratesTheKeyboardAndPollsTheChord) {
  // There is no status field because each of these transfers must succeed. The request is built
  // without OUT data, so an OUT row must keep its transfer_buffer_length at 0.
  struct Transfer {
    std::string name;
    std::uint32_t direction;
    std::uint32_t ep;
    std::uint32_t transfer_buffer_length;
    SetupBytes setup;
    Bytes data;
  };
  namespace keyboard_bytes = test_support::keyboard_bytes;
  const Bytes& configuration = keyboard_bytes::configuration_descriptor;
  const std::vector<Transfer> enumeration{
      {"device descriptor, first 64", direction_in, 0, 64, get_descriptor(0x0100, 64),
       keyboard_bytes::device_descriptor},
      {"device descriptor", direction_in, 0, 18, get_descriptor(0x0100, 18),
       keyboard_bytes::device_descriptor},
      {"configuration header", direction_in, 0, 9, get_descriptor(0x0200, 9), first_bytes(configuration, 9)},
      {"configuration", direction_in, 0, 34, get_descriptor(0x0200, 34), configuration},
      {"languages", direction_in, 0, 255, get_descriptor(0x0300, 255), "04 03 09 04"_hex},
      {"string 1", direction_in, 0, 255, get_descriptor(0x0301, 255, 0x0409),
       string_descriptor("test config name")},
      {"string 2", direction_in, 0, 255, get_descriptor(0x0302, 255, 0x0409), string_descriptor("KORRIND4")},
      {"string 3", direction_in, 0, 255, get_descriptor(0x0303, 255, 0x0409),
       string_descriptor("Quorvel Virtual Keyboard")},
      {"string 4", direction_in, 0, 255, get_descriptor(0x0304, 255, 0x0409), string_descriptor("QRVKBD")},
      {"string 5", direction_in, 0, 255, get_descriptor(0x0305, 255, 0x0409),
       string_descriptor("test interface name")},
      {"SET_CONFIGURATION", direction_out, 0, 0, setup_bytes(0x00, 9, 1, 0, 0), {}},
      {"report descriptor", direction_in, 0, 45, setup_bytes(0x81, 6, 0x2200, 0, 45),
       keyboard_bytes::report_descriptor},
      {"SET_IDLE", direction_out, 0, 0, setup_bytes(0x21, 0x0A, 0, 0, 0), {}},
  };
  // Each queued report takes two polls, itself and a filler of zeros, so two reports need exactly
  // these four. A further poll would have nothing to deliver and would be held, with no idle
  // period to end it after the SET_IDLE of 0.
  const std::vector<Transfer> polls{
      {"press", direction_in, keyboard_ep, 8, no_setup, "04 00 35 00 00 00 00 00"_hex},
      {"filler after the press", direction_in, keyboard_ep, 8, no_setup, zeros(8)},
      {"release", direction_in, keyboard_ep, 8, no_setup, zeros(8)},
      {"filler after the release", direction_in, keyboard_ep, 8, no_setup, zeros(8)},
  };

  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  // Captured by reference, so numbering runs on across both calls: 1 to 13 for the enumeration, 14
  // to 17 for the polls.
  std::uint32_t seqnum = 0;
  const auto run = [&](const std::vector<Transfer>& transfers) {
    for (const Transfer& transfer : transfers) {
      SCOPED_TRACE(transfer.name);
      ++seqnum;
      const SubmitReply reply =
          submit(client, submit_request(seqnum, transfer.direction, transfer.ep,
                                        transfer.transfer_buffer_length, transfer.setup));
      expect_echo(reply, seqnum, transfer.direction, transfer.ep);
      EXPECT_EQ(reply.status, 0);
      EXPECT_EQ(reply.actual_length, transfer.data.size());
      EXPECT_EQ(hex(reply.data), hex(transfer.data));
    }
  };
  run(enumeration);
  // Both reports are queued before the first poll, so no poll has to wait for input.
  queue(chord);
  queue(KeyboardReport{});
  run(polls);
}

// A poll whose buffer cannot hold the report overflows and takes nothing: the next poll with room
// gets the report.
TEST_F(ServiceTest, PollTooSmallForTheReportOverflowsAndLeavesItQueued) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  queue(chord);
  std::uint32_t seqnum = 0;
  // Zero room and one byte too few for the 8-byte report. The second failure also shows that the
  // first did not drop the report.
  for (const std::uint32_t length : {0u, 7u}) {
    SCOPED_TRACE(fmt::format("transfer_buffer_length {}", length));
    const SubmitReply reply =
        submit(client, submit_request(++seqnum, direction_in, keyboard_ep, length, no_setup));
    expect_echo(reply, seqnum, direction_in, keyboard_ep);
    EXPECT_EQ(reply.status, -75);
    EXPECT_EQ(reply.actual_length, 0u);
    // A report is never delivered in part here, whereas a control answer is cut to the buffer.
    EXPECT_TRUE(reply.data.empty());
  }
  const SubmitReply reply = submit(client, submit_request(++seqnum, direction_in, keyboard_ep, 8, no_setup));
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(hex(reply.data), hex(chord_bytes));
}

}  // namespace
}  // namespace device_service::testing
