#include "device_service/keyboard/hid_keyboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console_log/testing/log_capture.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "device_service/log_targets.hpp"
#include "support/chord.hpp"
#include "support/device_model_test_support.hpp"
#include "support/keyboard_bytes.hpp"

namespace device_service {
namespace {

using console_log::LogLevel;
using console_log::testing::CapturedRecord;
using console_log::testing::LogCapture;
using test_support::chord;
using test_support::chord_bytes;
using test_support::chord_cycle;
using test_support::operator""_hex;

const KeyboardReport release{};
const EndpointDescription endpoint0_in{
    .address = 0x80, .attributes = 0, .max_packet_size = 64, .interval = 0};
const EndpointDescription interrupt_in = keyboard_interrupt_in;

class KeyboardHandlerTest : public testing::Test {
 protected:
  std::expected<Bytes, std::string> transfer(const EndpointDescription& endpoint,
                                             const SetupPacket& setup = {}, const Bytes& out_data = {},
                                             std::uint32_t transfer_buffer_length = 64) {
    auto answer = keyboard.handle_transfer(owner, endpoint, transfer_buffer_length, setup, out_data);
    // As the device logs what the keyboard noted, once it has released the keyboard's lock.
    if (const auto& note = answer.note) console_log::log(note->level, note->target, "{}", note->text);
    return std::move(answer.data);
  }
  Bytes poll(std::uint32_t transfer_buffer_length = 8) {
    return transfer(interrupt_in, {}, {}, transfer_buffer_length).value();
  }
  std::expected<Bytes, std::string> control(SetupPacket setup) { return transfer(endpoint0_in, setup); }

  KeyboardInterfaceHandler keyboard;
  VirtualInterface owner;
  LogCapture log;
};

TEST_F(KeyboardHandlerTest, ReportKeyUpFillerFollowsEveryDeliveredReport) {
  keyboard.queue_report(chord);
  keyboard.queue_report(release);
  EXPECT_EQ(keyboard.delivery_state(), DeliveryState::QueueNext);  // queueing leaves the state alone

  struct Poll {
    Bytes answer;
    std::vector<std::string> info;
    DeliveryState state_after;
    std::size_t queued_after;
  };
  const std::vector<Poll> polls{
      {"04 00 35 00 00 00 00 00"_hex, {"HID key down"}, DeliveryState::KeyUpNext, 1},
      {"00 00 00 00 00 00 00 00"_hex, {"HID key up"}, DeliveryState::QueueNext, 1},
      {"00 00 00 00 00 00 00 00"_hex, {"HID key down"}, DeliveryState::KeyUpNext, 0},
      {"00 00 00 00 00 00 00 00"_hex, {"HID key up"}, DeliveryState::QueueNext, 0},
      {{}, {}, DeliveryState::QueueNext, 0},
      {{}, {}, DeliveryState::QueueNext, 0},
  };
  for (std::size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    log.clear();
    EXPECT_EQ(poll(), polls[i].answer);
    std::vector<CapturedRecord> expected_log;
    for (const std::string& message : polls[i].info) {
      expected_log.push_back({LogLevel::Info, std::string(hid_keyboard_log_target), message});
    }
    EXPECT_EQ(log.records(), expected_log);
    EXPECT_EQ(keyboard.delivery_state(), polls[i].state_after);
    EXPECT_EQ(keyboard.pending_reports().size(), polls[i].queued_after);
  }
}

TEST_F(KeyboardHandlerTest, TwoChordsTakeEightPollsInQueueOrder) {
  const KeyboardReport other{.modifier_bits = 0x02, .key_usages = {0x04, 0x05, 0, 0, 0, 0}};
  keyboard.queue_report(chord);
  keyboard.queue_report(release);
  keyboard.queue_report(other);
  keyboard.queue_report(release);
  std::vector<Bytes> answers;
  for (int i = 0; i < 9; ++i) answers.push_back(poll());
  const Bytes filler(8, 0);
  EXPECT_EQ(answers,
            (std::vector<Bytes>{"04 00 35 00 00 00 00 00"_hex, filler, Bytes(8, 0), filler,
                                "02 00 04 05 00 00 00 00"_hex, filler, Bytes(8, 0), filler, Bytes{}}));
}

TEST_F(KeyboardHandlerTest, FillerIsOwedEvenWhenTheNextPollComesMuchLater) {
  keyboard.queue_report(chord);
  EXPECT_EQ(poll().size(), 8u);
  // The client goes away here; reports queued meanwhile wait behind the filler owed.
  keyboard.queue_report(chord);
  EXPECT_EQ(poll(), Bytes(8, 0));
  EXPECT_EQ(poll(), chord_bytes);
}

// Only the latest cycle waits, but a filler owed for a report already delivered still comes first.
TEST_F(KeyboardHandlerTest, QueuedCycleReplacesEarlierCyclesButNotAnOwedFiller) {
  const KeyboardReport other{.modifier_bits = 0x02, .key_usages = {0x04, 0, 0, 0, 0, 0}};
  const std::vector<KeyboardReport> other_cycle{other, release};
  for (int cycle = 0; cycle < 3; ++cycle) keyboard.queue_cycle(chord_cycle);
  EXPECT_EQ(keyboard.pending_reports().size(), 2u);
  EXPECT_EQ(poll(), chord_bytes);

  keyboard.queue_cycle(other_cycle);  // the release of the first chord is dropped
  std::vector<Bytes> answers;
  for (int i = 0; i < 6; ++i) answers.push_back(poll());
  const Bytes filler(8, 0);
  EXPECT_EQ(answers, (std::vector<Bytes>{filler, "02 00 04 00 00 00 00 00"_hex, filler, Bytes(8, 0), filler,
                                         Bytes{}}));
}

// A poll whose buffer cannot hold the answer is shown the answer without taking it: the service
// completes it with an overflow, and the next poll with room gets the same answer.
TEST_F(KeyboardHandlerTest, PollWithTooSmallABufferTakesNothing) {
  for (const std::uint32_t length : {0u, 7u}) {
    SCOPED_TRACE("transfer_buffer_length " + std::to_string(length));
    keyboard.queue_report(chord);
    log.clear();
    EXPECT_EQ(poll(length), chord_bytes);
    EXPECT_EQ(keyboard.pending_reports().size(), 1u);
    EXPECT_EQ(keyboard.delivery_state(), DeliveryState::QueueNext);
    ASSERT_EQ(poll(), chord_bytes);

    EXPECT_EQ(poll(length), Bytes(8, 0));
    EXPECT_EQ(keyboard.delivery_state(), DeliveryState::KeyUpNext);
    EXPECT_EQ(poll(), Bytes(8, 0));
    EXPECT_EQ(keyboard.delivery_state(), DeliveryState::QueueNext);

    EXPECT_EQ(poll(length), Bytes{});  // nothing to deliver fits any buffer
    EXPECT_EQ(log.records(), (std::vector<CapturedRecord>{
                                 {LogLevel::Info, std::string(hid_keyboard_log_target), "HID key down"},
                                 {LogLevel::Info, std::string(hid_keyboard_log_target), "HID key up"}}));
  }
}

TEST_F(KeyboardHandlerTest, OutEndpointTakesDataAndAnswersEmpty) {
  keyboard.queue_report(chord);
  const EndpointDescription interrupt_out{
      .address = 0x02, .attributes = 3, .max_packet_size = 8, .interval = 10};
  EXPECT_EQ(transfer(interrupt_out, {}, "01 02 03"_hex), Bytes{});
  EXPECT_EQ(keyboard.pending_reports().size(), 1u);
  EXPECT_EQ(keyboard.delivery_state(), DeliveryState::QueueNext);
}

TEST_F(KeyboardHandlerTest, ReportDescriptorIsAnsweredWholeWhateverTheLength) {
  const Bytes& report_descriptor = test_support::keyboard_bytes::report_descriptor;
  EXPECT_EQ(control({.request_type = 0x81, .request = 6, .value = 0x2200, .index = 0, .length = 0xFF}),
            report_descriptor);
  EXPECT_EQ(control({.request_type = 0x81, .request = 6, .value = 0x2200, .index = 0, .length = 9}),
            report_descriptor);
  EXPECT_EQ(keyboard.class_descriptor(), test_support::keyboard_bytes::hid_descriptor);
}

SetupPacket set_idle(std::uint8_t rate, std::uint8_t report_id = 0) {
  return {.request_type = 0x21, .request = 0x0A, .value = static_cast<std::uint16_t>(rate << 8 | report_id)};
}
const SetupPacket get_idle{.request_type = 0xA1, .request = 2, .value = 0, .index = 0, .length = 1};
const SetupPacket get_input_report{
    .request_type = 0xA1, .request = 1, .value = 0x0100, .index = 0, .length = 8};

// The idle rate starts at 0 (only on change) and is what SET_IDLE for report 0 set last; a rate
// for another report ID sets nothing, since the keyboard has no report IDs.
TEST_F(KeyboardHandlerTest, SetIdleKeepsTheRateThatGetIdleAndTheHoldReadBack) {
  struct Step {
    SetupPacket set;
    Bytes got;
    std::optional<std::chrono::milliseconds> idle_period;
  };
  using std::chrono::milliseconds;
  EXPECT_EQ(control(get_idle), "00"_hex);
  EXPECT_EQ(keyboard.idle_period(), std::nullopt);
  const std::vector<Step> steps{
      {set_idle(2), "02"_hex, milliseconds(8)},
      {set_idle(0x7D, 3), "02"_hex, milliseconds(8)},
      {set_idle(0xFF), "FF"_hex, milliseconds(1020)},
      {set_idle(0), "00"_hex, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.set.value);
    EXPECT_EQ(control(step.set), Bytes{});
    EXPECT_EQ(control(get_idle), step.got);
    EXPECT_EQ(keyboard.idle_period(), step.idle_period);
  }
  keyboard.queue_report(chord);
  EXPECT_EQ(poll().size(), 8u);  // a report still goes out at once
}

// GET_REPORT shows what the next poll gets and takes nothing; the idle report, which a poll gets
// once its idle period passes with nothing new, is the same report.
TEST_F(KeyboardHandlerTest, GetReportShowsTheNextPollsReportWithoutTakingIt) {
  const Bytes all_up(8, 0x00);
  EXPECT_EQ(control(get_input_report), all_up);
  EXPECT_EQ(keyboard.idle_report(), all_up);
  keyboard.queue_report(chord);
  keyboard.queue_report(release);
  EXPECT_EQ(control(get_input_report), chord_bytes);
  EXPECT_EQ(control(get_input_report), chord_bytes);
  EXPECT_EQ(keyboard.pending_reports().size(), 2u);
  EXPECT_EQ(keyboard.delivery_state(), DeliveryState::QueueNext);
  EXPECT_EQ(poll(), chord_bytes);
  // The filler is due: every key is up, although the release still waits.
  EXPECT_EQ(control(get_input_report), all_up);
  EXPECT_EQ(keyboard.delivery_state(), DeliveryState::KeyUpNext);
  EXPECT_EQ(keyboard.pending_reports().size(), 1u);
  // So too when the next cycle has put a press in front, before the host polled again.
  keyboard.queue_cycle(chord_cycle);
  EXPECT_EQ(control(get_input_report), all_up);
  EXPECT_EQ(keyboard.idle_report(), all_up);
}

// Keys held down are the report as it stands: GET_REPORT and the idle report show them, and the
// filler after a key typed meanwhile goes back to them; once let go, the next poll says so.
TEST_F(KeyboardHandlerTest, HeldKeysAreTheReportAsItStandsUntilLetGo) {
  keyboard.attached("192.0.2.15:50712");
  const TypistId typist = keyboard.new_typist();
  const KeyboardReport shift{0x02, {}};
  const KeyboardReport a{0x00, {0x04}};
  ASSERT_TRUE(keyboard.start_hold(shift, true, typist));
  EXPECT_EQ(poll(), "02 00 00 00 00 00 00 00"_hex);
  EXPECT_EQ(poll(), Bytes{});  // no filler after a held key
  EXPECT_EQ(control(get_input_report), "02 00 00 00 00 00 00 00"_hex);
  EXPECT_EQ(keyboard.idle_report(), "02 00 00 00 00 00 00 00"_hex);
  ASSERT_TRUE(keyboard.start_typing(std::span(&a, 1), false, typist));
  EXPECT_EQ(poll(), "02 00 04 00 00 00 00 00"_hex);
  EXPECT_EQ(poll(), "02 00 00 00 00 00 00 00"_hex);
  EXPECT_FALSE(keyboard.let_go(typist + 1));  // another typist holds nothing
  EXPECT_TRUE(keyboard.let_go(typist));
  EXPECT_EQ(poll(), Bytes(8, 0x00));
  EXPECT_EQ(poll(), Bytes{});
}

struct RefusedCase {
  std::string name;
  SetupPacket setup;
  std::string error;
};

// Names the case in test names and messages, in place of its bytes.
void PrintTo(const RefusedCase& row, std::ostream* out) {
  *out << row.name;
}

class KeyboardRefusalTest : public KeyboardHandlerTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(KeyboardRefusalTest, RefusesAndLeavesQueueAndStateAlone) {
  keyboard.queue_report(chord);
  keyboard.queue_report(release);
  ASSERT_EQ(poll().size(), 8u);
  log.clear();

  EXPECT_EQ(control(GetParam().setup), std::unexpected(GetParam().error));
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(keyboard.delivery_state(), DeliveryState::KeyUpNext);
  EXPECT_EQ(keyboard.pending_reports().size(), 1u);
  EXPECT_EQ(poll(), Bytes(8, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardRefusalTest,
    testing::Values(
        RefusedCase{
            "HidDescriptor",
            {0x81, 6, 0x2100, 0, 9},
            "not implemented: hid descriptor SetupPacket { request_type: 129, request: 6, value: 8448, "
            "index: 0, length: 9 }"},
        RefusedCase{
            "PhysicalDescriptor",
            {0x81, 6, 0x2300, 0, 9},
            "not implemented: hid descriptor SetupPacket { request_type: 129, request: 6, value: 8960, "
            "index: 0, length: 9 }"},
        RefusedCase{
            "SetReport",
            {0x21, 9, 0x0200, 0, 1},
            "not implemented: hid request SetupPacket { request_type: 33, request: 9, value: 512, index: 0, "
            "length: 1 }"},
        RefusedCase{
            "SetProtocol",
            {0x21, 0x0B, 0, 0, 0},
            "not implemented: hid request SetupPacket { request_type: 33, request: 11, value: 0, index: 0, "
            "length: 0 }"},
        RefusedCase{
            "GetOutputReport",
            {0xA1, 1, 0x0200, 0, 8},
            "not implemented: hid request SetupPacket { request_type: 161, request: 1, value: 512, index: 0, "
            "length: 8 }"},
        RefusedCase{
            "GetProtocol",
            {0xA1, 3, 0, 0, 1},
            "not implemented: hid request SetupPacket { request_type: 161, request: 3, value: 0, index: 0, "
            "length: 1 }"},
        // Standard requests to the interface are the device's to answer, never the keyboard's.
        // GET_INTERFACE shares its request code with SET_IDLE; the request type tells them apart.
        RefusedCase{
            "GetInterface",
            {0x81, 0x0A, 0, 0, 1},
            "not implemented: hid request SetupPacket { request_type: 129, request: 10, value: 0, index: 0, "
            "length: 1 }"},
        RefusedCase{
            "SetInterface",
            {0x01, 0x0B, 0, 0, 0},
            "not implemented: hid request SetupPacket { request_type: 1, request: 11, value: 0, index: 0, "
            "length: 0 }"},
        RefusedCase{
            "GetStatus",
            {0x81, 0, 0, 0, 2},
            "not implemented: hid request SetupPacket { request_type: 129, request: 0, value: 0, index: 0, "
            "length: 2 }"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(KeyboardReportTest, WireFormHasTheReservedByteSecond) {
  const KeyboardReport report{.modifier_bits = 0x81, .key_usages = {1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(report.wire_form(), (std::array<std::uint8_t, 8>{0x81, 0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace device_service
