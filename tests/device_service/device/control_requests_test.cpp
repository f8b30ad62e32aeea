/*
 * Sends USB transfers through handle_transfer and compares the answer, the log lines and the state
 * left behind. One fixture uses the real keyboard device, with tables of setup packets for
 * endpoint 0; the other uses a recording handler, to see exactly what is passed on. A transfer on
 * endpoint 0 is either answered by the device model or forwarded by its recipient, while one on
 * another endpoint goes to the handler of the interface that owns it. The host's choices,
 * configuration and halts, live in AttachmentState and last from one call to the next within a
 * test.
 */
#include "device_service/device/control_requests.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_log/testing/log_capture.hpp"
#include "device_service/device/device_model.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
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
using test_support::operator""_hex;
using test_support::RecordingHandler;
namespace keyboard_bytes = test_support::keyboard_bytes;

// The target is compared along with the level and text, so these two strings also check who logged
// a line: the device model or the keyboard's own handler.
const std::string model_target(device_model_log_target);

const std::string keyboard_target(hid_keyboard_log_target);

CapturedRecord debug(std::string message) {
  return {LogLevel::Debug, model_target, std::move(message)};
}

CapturedRecord keyboard_debug(std::string message) {
  return {LogLevel::Debug, keyboard_target, std::move(message)};
}

// The helpers submit transfers as a host would, all against the same device and state, so a
// request can observe what an earlier one in the same test changed.
class KeyboardDeviceTest : public testing::Test {
 protected:
  std::expected<Bytes, std::string> control_in(const SetupPacket& setup) {
    // Endpoint 0 belongs to no interface, so the owner is null and the setup packet alone decides
    // who answers. The buffer length repeats the packet's length field.
    return handle_transfer(device, state, device.endpoint0_in, nullptr, setup.length, setup, {});
  }
  std::expected<Bytes, std::string> control_out(const SetupPacket& setup) {
    return handle_transfer(device, state, device.endpoint0_out, nullptr, setup.length, setup, {});
  }
  std::expected<Bytes, std::string> poll() {
    // The endpoint and its owner come from the device's own lookup, and the 8 bytes offered are
    // exactly one keyboard report. Unlike the helpers for endpoint 0, this passes an empty setup
    // packet, since the endpoint decides the route.
    const auto found = device.find_endpoint(0x81);
    return handle_transfer(device, state, found->endpoint, found->owner, 8, {}, {});
  }

  // Declared before device, whose initialiser uses it: members are initialised in order of
  // declaration. The test keeps this pointer so that it can queue reports and inspect those still
  // pending behind the device's back.
  std::shared_ptr<LockedKeyboard> keyboard = std::make_shared<LockedKeyboard>();
  VirtualDevice device = build_keyboard_device(keyboard).value();
  // The 1 is the configuration that GET_CONFIGURATION reads back until the host selects another.
  AttachmentState state{1};  // as an import leaves it
  // Constructed last, so the records start with what the test body does and hold nothing from
  // building the device.
  LogCapture log;
};

struct RoutingCase {
  std::string name;
  // Chooses the half of endpoint 0 that the transfer arrives on. It is kept apart from the
  // direction bit in setup, so that a row can make the two disagree, as GetDescriptorOutDirection
  // does with request type 0x80 sent to the OUT half.
  bool in;
  SetupPacket setup;
  std::expected<Bytes, std::string> answer;
  // Holds only what follows the control line, which the test itself puts in front. An empty list
  // therefore means that the control line is the one record expected.
  std::vector<CapturedRecord> log_after_control_line;
  bool halted = false;  // the host halted endpoint 0x81 before
};

// Names the case in test names and messages, in place of its bytes.
void PrintTo(const RoutingCase& row, std::ostream* out) {
  *out << row.name;
}

class ControlRoutingTest : public KeyboardDeviceTest, public testing::WithParamInterface<RoutingCase> {};

// Every control transfer logs its setup packet first, also when it is forwarded or refused.
TEST_P(ControlRoutingTest, AnswersAndLogs) {
  const RoutingCase& c = GetParam();
  // Set directly in the state rather than by a SET_FEATURE request, which would add log lines of
  // its own to the comparison below.
  state.set_halted(0x81, c.halted);
  EXPECT_EQ(c.in ? control_in(c.setup) : control_out(c.setup), c.answer);
  // The packet is formatted with the :x option, which gives hexadecimal fields, as in the "unknown
  // desc type" warnings, where a length of 64 reads 40. The refusal texts in the tables print the
  // same kind of packet in decimal, so request type 0x11 appears there as 17.
  std::vector<CapturedRecord> expected{
      debug(fmt::format("Control {} setup={:x}", c.in ? "IN" : "OUT", c.setup))};
  expected.insert(expected.end(), c.log_after_control_line.begin(), c.log_after_control_line.end());
  // The whole list is compared, so an extra line, a missing one or a changed order fails the case.
  EXPECT_EQ(log.records(), expected);
}

// Wraps the text so that it compares as the error of an expected and never as an answer; an empty
// answer, Bytes{}, is a success and a different outcome.
std::unexpected<std::string> refused(std::string text) {
  return std::unexpected(std::move(text));
}

// An input report with no modifier and no key held. The parentheses ask for eight zero bytes,
// where braces would list the two bytes 8 and 0.
Bytes zeros_report() {
  return Bytes(8, 0x00);
}

// The first byte is the length of the whole descriptor: 0x32 is 50, which is 2 header bytes plus
// 24 UTF-16 characters of 2 bytes each. The second byte, 3, is the string descriptor type.
const Bytes product_string =
    "32 03 51 00 75 00 6F 00 72 00 76 00 65 00 6C 00 20 00 56 00 69 00 72 00 74 00 75 00 61 00 6C 00"
    " 20 00 4B 00 65 00 79 00 62 00 6F 00 61 00 72 00 64 00"_hex;
// These stand for the bare booleans in the rows below, where the direction is a positional field.
constexpr bool in = true;
constexpr bool out = false;

// Setup fields are request type, request, value, index and length. For GET_DESCRIPTOR the high
// byte of value is the type and the low byte the index, so 0x0303 is string 3 and 0x0306 asks for
// string 6, which is refused. The recipient is the low five bits of the request type, so 0x11
// still reaches an interface. The interface number is the low byte of index: 0x0100 is interface
// 0, 0x00FF is 255. The model cuts its own answers, such as the 18-byte device descriptor to 8,
// but ReportDescriptor expects the same bytes for length 9 as for 64.
INSTANTIATE_TEST_SUITE_P(
    Keyboard, ControlRoutingTest,
    testing::Values(
        // The device's own answers, shortened to the length asked for.
        RoutingCase{"DeviceDescriptor",
                    in,
                    {0x80, 6, 0x0100, 0, 64},
                    keyboard_bytes::device_descriptor,
                    {debug("Get device descriptor")}},
        RoutingCase{"DeviceDescriptorFirstEight",
                    in,
                    {0x80, 6, 0x0100, 0, 8},
                    "12 01 00 00 00 00 00 40"_hex,
                    {debug("Get device descriptor")}},
        RoutingCase{"ConfigurationHeader",
                    in,
                    {0x80, 6, 0x0200, 0, 9},
                    "09 02 22 00 01 01 01 80 32"_hex,
                    {debug("Get configuration descriptor")}},
        RoutingCase{"ConfigurationWhole",
                    in,
                    {0x80, 6, 0x0200, 0, 0xFFFF},
                    keyboard_bytes::configuration_descriptor,
                    {debug("Get configuration descriptor")}},
        RoutingCase{"LanguageList",
                    in,
                    {0x80, 6, 0x0300, 0, 255},
                    "04 03 09 04"_hex,
                    {debug("Get string descriptor")}},
        RoutingCase{"ProductString",
                    in,
                    {0x80, 6, 0x0303, 0x0409, 255},
                    product_string,
                    {debug("Get string descriptor")}},
        RoutingCase{"ProductStringAnyLanguage",
                    in,
                    {0x80, 6, 0x0303, 0x0407, 255},
                    product_string,
                    {debug("Get string descriptor")}},
        RoutingCase{"StringShortened",
                    in,
                    {0x80, 6, 0x0302, 0x0409, 4},
                    "12 03 4B 00"_hex,
                    {debug("Get string descriptor")}},
        RoutingCase{"StringNotInTable",
                    in,
                    {0x80, 6, 0x0306, 0x0409, 2},
                    refused("Invalid string index: 6"),
                    {debug("Get string descriptor")}},
        RoutingCase{"DeviceQualifier",
                    in,
                    {0x80, 6, 0x0600, 0, 10},
                    keyboard_bytes::device_qualifier_descriptor,
                    {debug("Get device qualifier descriptor")}},
        RoutingCase{"Bos",
                    in,
                    {0x80, 6, 0x0F00, 0, 255},
                    keyboard_bytes::bos_descriptor,
                    {debug("Get BOS descriptor")}},
        RoutingCase{"ReportDescriptorAskedOfTheDevice",
                    in,
                    {0x80, 6, 0x2200, 0, 64},
                    Bytes{},
                    {{LogLevel::Warn, model_target,
                      "unknown desc type: SetupPacket { request_type: 80, request: 6, value: 2200, index: 0, "
                      "length: 40 }"}}},
        RoutingCase{"OtherSpeedConfiguration",
                    in,
                    {0x80, 6, 0x0700, 0, 9},
                    Bytes{},
                    {{LogLevel::Warn, model_target,
                      "unknown desc type: SetupPacket { request_type: 80, request: 6, value: 700, index: 0, "
                      "length: 9 }"}}},
        RoutingCase{"SetConfiguration", out, {0x00, 9, 0x0002, 0, 0}, Bytes{}, {}},
        RoutingCase{"SetConfigurationWithLength", out, {0x00, 9, 0x0002, 0, 1}, "01"_hex, {}},
        // Everything addressed to interface 0 goes to the keyboard handler.
        RoutingCase{"ReportDescriptor", in, {0x81, 6, 0x2200, 0, 9}, keyboard_bytes::report_descriptor, {}},
        RoutingCase{"InterfaceInHighIndexByte",
                    in,
                    {0x81, 6, 0x2200, 0x0100, 64},
                    keyboard_bytes::report_descriptor,
                    {}},
        RoutingCase{"SetIdle", out, {0x21, 0x0A, 0, 0, 0}, Bytes{}, {keyboard_debug("Set idle")}},
        RoutingCase{
            "SetIdleHighIndexByte", out, {0x21, 0x0A, 0, 0x0100, 0}, Bytes{}, {keyboard_debug("Set idle")}},
        RoutingCase{
            "RecipientOtherTypeBitsIgnored",
            out,
            {0x11, 0x0B, 0, 0, 0},
            refused("not implemented: hid request SetupPacket { request_type: 17, request: 11, value: 0, "
                    "index: 0, length: 0 }"),
            {}},
        RoutingCase{
            "VendorOutToInterface",
            out,
            {0x41, 1, 0, 0, 0},
            refused("not implemented: hid request SetupPacket { request_type: 65, request: 1, value: 0, "
                    "index: 0, length: 0 }"),
            {}},
        RoutingCase{
            "VendorInToInterface",
            in,
            {0xC1, 1, 0, 0, 4},
            refused("not implemented: hid request SetupPacket { request_type: 193, request: 1, value: 0, "
                    "index: 0, length: 4 }"),
            {}},
        RoutingCase{
            "NoSuchInterface", out, {0x21, 0x0A, 0, 0x0001, 0}, refused("Invalid interface number: 1"), {}},
        RoutingCase{"NoSuchInterfaceIn",
                    in,
                    {0x81, 6, 0x2200, 0x00FF, 64},
                    refused("Invalid interface number: 255"),
                    {}},
        // Device requests the model does not answer, with no device handler set.
        RoutingCase{"SetAddress", out, {0x00, 5, 3, 0, 0}, refused("not implemented: control out"), {}},
        RoutingCase{
            "SetDeviceRemoteWakeup", out, {0x00, 3, 1, 0, 0}, refused("not implemented: control out"), {}},
        RoutingCase{
            "ClearDeviceFeature", out, {0x00, 1, 1, 0, 0}, refused("not implemented: control out"), {}},
        RoutingCase{
            "SetDescriptor", out, {0x00, 7, 0x0100, 0, 18}, refused("not implemented: control out"), {}},
        RoutingCase{"GetDescriptorOutDirection",
                    out,
                    {0x80, 6, 0x0100, 0, 18},
                    refused("not implemented: control out"),
                    {}},
        RoutingCase{"SynchFrame", in, {0x82, 12, 0, 0x81, 2}, refused("not implemented: control in"), {}},
        RoutingCase{"ClassOutToDevice", out, {0x20, 1, 0, 0, 0}, refused("not implemented: control out"), {}},
        RoutingCase{"ClassInToDevice", in, {0xA0, 1, 0, 0, 4}, refused("not implemented: control in"), {}},
        RoutingCase{
            "VendorOutToDevice", out, {0x40, 1, 0, 0, 0}, refused("not implemented: control out"), {}},
        RoutingCase{"VendorInToDevice", in, {0xC0, 1, 0, 0, 4}, refused("not implemented: control in"), {}},
        RoutingCase{"RecipientOther", in, {0xA3, 0, 0, 1, 4}, refused("not implemented: control in"), {}},
        RoutingCase{
            "RecipientReserved", out, {0x0F, 0, 0, 0, 0}, refused("not implemented: control out"), {}}),
    [](const testing::TestParamInfo<RoutingCase>& info) { return info.param.name; });

// Marks the rows that start with endpoint 0x81 halted. GET_STATUS then answers 01 00 in place of
// 00 00: two bytes, low byte first, with the halt in bit 0. In the rows below a recognised
// standard request logs its name even when its interface, endpoint or setting is then refused,
// while a "not implemented" refusal adds no line. Both halves of endpoint 0 report a status and
// accept a clear, but SET_FEATURE on endpoint 0 is refused.
constexpr bool halted = true;

// The requests every USB device and every HID device answers, and their neighbours that stay refused.
INSTANTIATE_TEST_SUITE_P(
    StandardRequests, ControlRoutingTest,
    testing::Values(
        RoutingCase{"GetDeviceStatus", in, {0x80, 0, 0, 0, 2}, "00 00"_hex, {debug("Get device status")}},
        RoutingCase{
            "GetDeviceStatusFirstByte", in, {0x80, 0, 0, 0, 1}, "00"_hex, {debug("Get device status")}},
        RoutingCase{
            "GetInterfaceStatus", in, {0x81, 0, 0, 0, 2}, "00 00"_hex, {debug("Get interface status")}},
        RoutingCase{"GetStatusOfNoSuchInterface",
                    in,
                    {0x81, 0, 0, 1, 2},
                    refused("Invalid interface number: 1"),
                    {debug("Get interface status")}},
        RoutingCase{"GetInterruptEndpointStatus",
                    in,
                    {0x82, 0, 0, 0x81, 2},
                    "00 00"_hex,
                    {debug("Get endpoint status")}},
        RoutingCase{"GetHaltedEndpointStatus",
                    in,
                    {0x82, 0, 0, 0x81, 2},
                    "01 00"_hex,
                    {debug("Get endpoint status")},
                    halted},
        RoutingCase{"GetEndpointZeroOutStatus",
                    in,
                    {0x82, 0, 0, 0x00, 2},
                    "00 00"_hex,
                    {debug("Get endpoint status")}},
        RoutingCase{"GetEndpointZeroInStatus",
                    in,
                    {0x82, 0, 0, 0x80, 2},
                    "00 00"_hex,
                    {debug("Get endpoint status")}},
        RoutingCase{"GetStatusOfNoSuchEndpoint",
                    in,
                    {0x82, 0, 0, 0x01, 2},
                    refused("Endpoint 01 not found"),
                    {debug("Get endpoint status")}},
        RoutingCase{"GetConfiguration", in, {0x80, 8, 0, 0, 1}, "01"_hex, {debug("Get configuration")}},
        RoutingCase{"GetInterface", in, {0x81, 0x0A, 0, 0, 1}, "00"_hex, {debug("Get interface")}},
        RoutingCase{"GetInterfaceOfNoSuchInterface",
                    in,
                    {0x81, 0x0A, 0, 1, 1},
                    refused("Invalid interface number: 1"),
                    {debug("Get interface")}},
        RoutingCase{
            "SetInterfaceAlternateZero", out, {0x01, 0x0B, 0, 0, 0}, Bytes{}, {debug("Set interface")}},
        RoutingCase{"SetInterfaceAlternateOne",
                    out,
                    {0x01, 0x0B, 1, 0, 0},
                    refused("Invalid alternate setting: 1"),
                    {debug("Set interface")}},
        RoutingCase{"SetInterfaceOfNoSuchInterface",
                    out,
                    {0x01, 0x0B, 0, 2, 0},
                    refused("Invalid interface number: 2"),
                    {debug("Set interface")}},
        RoutingCase{
            "SetInterruptEndpointHalt", out, {0x02, 3, 0, 0x81, 0}, Bytes{}, {debug("Set endpoint halt")}},
        RoutingCase{"SetEndpointZeroHalt",
                    out,
                    {0x02, 3, 0, 0x00, 0},
                    refused("Endpoint 0 cannot halt"),
                    {debug("Set endpoint halt")}},
        RoutingCase{"SetHaltOfNoSuchEndpoint",
                    out,
                    {0x02, 3, 0, 0x82, 0},
                    refused("Endpoint 82 not found"),
                    {debug("Set endpoint halt")}},
        RoutingCase{"ClearInterruptEndpointHalt",
                    out,
                    {0x02, 1, 0, 0x81, 0},
                    Bytes{},
                    {debug("Clear endpoint halt")},
                    halted},
        RoutingCase{
            "ClearEndpointZeroOutHalt", out, {0x02, 1, 0, 0x00, 0}, Bytes{}, {debug("Clear endpoint halt")}},
        RoutingCase{
            "ClearEndpointZeroInHalt", out, {0x02, 1, 0, 0x80, 0}, Bytes{}, {debug("Clear endpoint halt")}},
        RoutingCase{
            "SetDeviceTestMode", out, {0x00, 3, 2, 0x0400, 0}, refused("not implemented: control out"), {}},
        RoutingCase{
            "ClearDeviceRemoteWakeup", out, {0x00, 1, 1, 0, 0}, refused("not implemented: control out"), {}},
        RoutingCase{"SetEndpointFeatureOtherThanHalt",
                    out,
                    {0x02, 3, 1, 0x81, 0},
                    refused("not implemented: control out"),
                    {}},
        RoutingCase{"GetIdle", in, {0xA1, 2, 0, 0, 1}, "00"_hex, {keyboard_debug("Get idle")}},
        RoutingCase{
            "GetIdleOfReportOne",
            in,
            {0xA1, 2, 1, 0, 1},
            refused("not implemented: hid request SetupPacket { request_type: 161, request: 2, value: 1, "
                    "index: 0, length: 1 }"),
            {}},
        RoutingCase{
            "GetInputReport", in, {0xA1, 1, 0x0100, 0, 8}, zeros_report(), {keyboard_debug("Get report")}},
        RoutingCase{
            "GetFeatureReport",
            in,
            {0xA1, 1, 0x0300, 0, 8},
            refused("not implemented: hid request SetupPacket { request_type: 161, request: 1, value: 768, "
                    "index: 0, length: 8 }"),
            {}},
        RoutingCase{
            "GetInputReportOne",
            in,
            {0xA1, 1, 0x0101, 0, 8},
            refused("not implemented: hid request SetupPacket { request_type: 161, request: 1, value: 257, "
                    "index: 0, length: 8 }"),
            {}},
        RoutingCase{
            "GetProtocol",
            in,
            {0xA1, 3, 0, 0, 1},
            refused("not implemented: hid request SetupPacket { request_type: 161, request: 3, value: 0, "
                    "index: 0, length: 1 }"),
            {}},
        RoutingCase{
            "SetProtocol",
            out,
            {0x21, 0x0B, 0, 0, 0},
            refused("not implemented: hid request SetupPacket { request_type: 33, request: 11, value: 0, "
                    "index: 0, length: 0 }"),
            {}},
        RoutingCase{"MicrosoftOsStringDescriptor",
                    in,
                    {0x80, 6, 0x03EE, 0, 255},
                    refused("Invalid string index: 238"),
                    {debug("Get string descriptor")}}),
    [](const testing::TestParamInfo<RoutingCase>& info) { return info.param.name; });

// What the host sets is read back for as long as it keeps the device: the configuration it chose
// (a value the device lacks changes nothing) and the halt of the interrupt endpoint, which a poll
// then meets and SET_INTERFACE or SET_CONFIGURATION clear as CLEAR_FEATURE does.
TEST_F(KeyboardDeviceTest, HostSetStateIsReadBack) {
  const SetupPacket get_configuration{0x80, 8, 0, 0, 1};
  const SetupPacket endpoint_status{0x82, 0, 0, 0x81, 2};
  const SetupPacket halt{0x02, 3, 0, 0x81, 0};
  // Configuration 0 is a valid choice and reads back as 0. It also gives the next step something
  // to show: had value 2 been stored, or had it reset the state to configuration 1, the read would
  // no longer give 00.
  EXPECT_EQ(control_out({0x00, 9, 0, 0, 0}), Bytes{});
  EXPECT_EQ(control_in(get_configuration), "00"_hex);
  EXPECT_EQ(control_out({0x00, 9, 2, 0, 0}), Bytes{});
  EXPECT_EQ(control_in(get_configuration), "00"_hex);
  EXPECT_EQ(control_out({0x00, 9, 1, 0, 0}), Bytes{});
  EXPECT_EQ(control_in(get_configuration), "01"_hex);

  // Queued before any halt, so one report has to survive all three rounds. The guard returned by
  // lock() is a temporary that ends with this statement, which leaves the keyboard unlocked for
  // the transfers that follow.
  keyboard->lock().value()->queue_report(KeyboardReport{.modifier_bits = 0x04});
  const struct {
    const char* name;
    // The request under test, sent while endpoint 0x81 is halted. The three address different
    // recipients: the endpoint itself, interface 0 with alternate setting 0, and the device with
    // configuration 1.
    SetupPacket clear;
  } clears[] = {{"CLEAR_FEATURE", {0x02, 1, 0, 0x81, 0}},
                {"SET_INTERFACE", {0x01, 0x0B, 0, 0, 0}},
                {"SET_CONFIGURATION", {0x00, 9, 1, 0, 0}}};
  for (const auto& clear : clears) {
    SCOPED_TRACE(clear.name);
    // Each round halts the endpoint again, because the round before it ended with the halt
    // cleared.
    EXPECT_EQ(control_out(halt), Bytes{});
    EXPECT_EQ(control_in(endpoint_status), "01 00"_hex);
    EXPECT_EQ(poll(), refused("Endpoint 81 halted"));
    // The refused poll must not take the report off the queue, or a key change would be lost to
    // the host.
    EXPECT_EQ(keyboard->lock().value()->pending_reports().size(), 1u);
    EXPECT_EQ(control_out(clear.clear), Bytes{});
    EXPECT_EQ(control_in(endpoint_status), "00 00"_hex);
  }
  // With the last halt cleared the same report comes out at last. Its first byte is the modifier
  // byte, 0x04, and the other seven are zero because no key was set.
  EXPECT_EQ(poll(), "04 00 00 00 00 00 00 00"_hex);
}

TEST_F(KeyboardDeviceTest, FindsEndpointZeroHalvesAndInterfaceEndpoints) {
  // Bit 7 of an endpoint address is the direction and the low bits are the number, so 0x80 and
  // 0x00 are the IN and OUT halves of endpoint 0. Both are found without an owner, which is how
  // handle_transfer is called for them elsewhere in these tests.
  auto in0 = device.find_endpoint(0x80);
  ASSERT_TRUE(in0);
  EXPECT_EQ(in0->endpoint, device.endpoint0_in);
  EXPECT_EQ(in0->owner, nullptr);
  auto out0 = device.find_endpoint(0x00);
  ASSERT_TRUE(out0);
  EXPECT_EQ(out0->endpoint, device.endpoint0_out);
  EXPECT_EQ(out0->owner, nullptr);
  auto interrupt = device.find_endpoint(0x81);
  ASSERT_TRUE(interrupt);
  EXPECT_EQ(interrupt->endpoint, keyboard_interrupt_in);
  // The owner points into the device's own interface list, so the test compares addresses and not
  // just equal contents.
  EXPECT_EQ(interrupt->owner, &device.interfaces()[0]);
  EXPECT_FALSE(device.find_endpoint(0x01));  // same number, other direction
  EXPECT_FALSE(device.find_endpoint(0x82));
}

// Both interfaces declare 0x81 but with different attributes, 3 and 2, so the description found
// shows which interface it came from. Address 0x02 exists only in the second, which proves that
// the search goes on past the first interface.
TEST(FindEndpointTest, FirstInterfaceWithTheAddressWins) {
  VirtualDevice device = VirtualDevice::create(0);
  ASSERT_TRUE(device.add_interface(3, 0, 0, std::nullopt, {{0x81, 3, 8, 10}},
                                   LockedHandler<InterfaceHandler>::make<RecordingHandler>()));
  ASSERT_TRUE(device.add_interface(3, 0, 0, std::nullopt, {{0x02, 2, 64, 0}, {0x81, 2, 64, 0}},
                                   LockedHandler<InterfaceHandler>::make<RecordingHandler>()));
  EXPECT_EQ(device.find_endpoint(0x81)->owner, &device.interfaces()[0]);
  EXPECT_EQ(device.find_endpoint(0x81)->endpoint.attributes, 3);
  EXPECT_EQ(device.find_endpoint(0x02)->owner, &device.interfaces()[1]);
}

TEST_F(KeyboardDeviceTest, InterruptPollReturnsTheHandlerBytesUnshortened) {
  keyboard->lock().value()->queue_report(test_support::chord);
  auto found = device.find_endpoint(0x81);
  ASSERT_TRUE(found);
  // The length of 0 is deliberate: if handle_transfer cut a handler's answer to the buffer,
  // nothing would be left. The full report comes back, so fitting it to the buffer is left to the
  // caller.
  EXPECT_EQ(handle_transfer(device, state, found->endpoint, found->owner, 0, SetupPacket{}, {}),
            test_support::chord_bytes);
  // A buffer of 0 bytes cannot take the report: it stays queued, so no key went down.
  EXPECT_EQ(log.records(), std::vector<CapturedRecord>{});
}

// Value 2 names no configuration of this device and is accepted without effect, while request 0x33
// is refused outright. The descriptor request that follows asks for 0xFFFF bytes, more than there
// are, and so gets the whole configuration descriptor.
TEST_F(KeyboardDeviceTest, RefusalChangesNothingForTheNextRequest) {
  EXPECT_EQ(control_out({0x00, 9, 2, 0, 0}), Bytes{});
  EXPECT_EQ(control_in({0x80, 0x33, 0, 0, 2}), refused("not implemented: control in"));
  // still configuration 1
  EXPECT_EQ(control_in({0x80, 6, 0x0200, 0, 0xFFFF}), keyboard_bytes::configuration_descriptor);
}

// A device with one interface whose handler stores what it is given and returns a prepared answer,
// so the tests can check the arguments of a transfer as well as its result.
class RecordingDeviceTest : public testing::Test {
 protected:
  RecordingDeviceTest() {
    // The members below are already initialised when this body runs. A constructor cannot use
    // ASSERT_TRUE, which returns from a void function, so a refused interface is reported by
    // throwing.
    if (!device.add_interface(0xFF, 0, 0, std::nullopt, {bulk_out, bad_endpoint}, handler)) {
      throw std::logic_error("interface refused");
    }
  }
  // The lock is held only until this function returns, so a test can call recorder() and then
  // start a transfer that takes the same lock. The reference stays valid as long as handler does.
  // Once the lock is broken, value() throws, so the test that breaks it does not use this
  // function.
  RecordingHandler& recorder() { return *handler->lock().value(); }

  const EndpointDescription bulk_out{.address = 0x02, .attributes = 2, .max_packet_size = 512, .interval = 0};
  // The value 4 has its two low bits clear, so code that masked the transfer type out of the byte
  // would take this for a control endpoint. Adding the interface succeeds; it is the transfer that
  // is refused.
  const EndpointDescription bad_endpoint{
      .address = 0x83, .attributes = 4, .max_packet_size = 8, .interval = 1};
  // Naming the concrete handler type lets recorder() reach the recorded fields, while the device
  // uses the same object through InterfaceHandler.
  std::shared_ptr<LockedHandler<RecordingHandler, InterfaceHandler>> handler =
      std::make_shared<LockedHandler<RecordingHandler, InterfaceHandler>>();
  VirtualDevice device = VirtualDevice::create(0);
  AttachmentState state{1};
  LogCapture log;
};

// A handler that may be left half-changed by an exception (the keyboard never is) refuses every
// later transfer; the device's own requests are still answered.
TEST_F(RecordingDeviceTest, BrokenHandlerLockFailsOnlyTheRequest) {
  // The guard is destroyed while the exception unwinds, and that is what marks the lock as broken.
  // Leaving the block normally would only release it.
  EXPECT_THROW(
      {
        auto guard = handler->lock();
        throw std::runtime_error("a holder failed half-way");
      },
      std::runtime_error);
  EXPECT_EQ(handle_transfer(device, state, bulk_out, &device.interfaces()[0], 8, SetupPacket{}, {}),
            refused(std::string(BrokenLock::message)));
  // The same refusal arrives by the other route, an interface request on endpoint 0, which the
  // model forwards to the same handler.
  EXPECT_EQ(handle_transfer(device, state, device.endpoint0_in, nullptr, 64, {0x81, 6, 0x2200, 0, 64}, {}),
            refused(std::string(BrokenLock::message)));
  // A device descriptor request never needs the interface's handler, so it still gets all 18
  // bytes.
  EXPECT_EQ(
      handle_transfer(device, state, device.endpoint0_in, nullptr, 64, {0x80, 6, 0x0100, 0, 64}, {})->size(),
      18u);
}

TEST_F(RecordingDeviceTest, HandlerGetsTheTransferAsSubmitted) {
  recorder().answer = "AA BB"_hex;
  // Every field differs, so two swapped fields would show. The packet's length of 5, the buffer of
  // 4096 and the 3 bytes sent differ as well, which proves that the handler gets each as submitted
  // and none derived from another.
  const SetupPacket setup{0x01, 2, 3, 4, 5};
  const Bytes sent = "01 02 03"_hex;
  const auto& owner = device.interfaces()[0];
  EXPECT_EQ(handle_transfer(device, state, bulk_out, &owner, 4096, setup, sent), "AA BB"_hex);
  EXPECT_EQ(recorder().last_owner, &owner);
  EXPECT_EQ(recorder().last_endpoint, bulk_out);
  EXPECT_EQ(recorder().last_transfer_buffer_length, 4096u);
  EXPECT_EQ(recorder().last_setup, setup);
  EXPECT_EQ(recorder().last_out_data, sent);

  // On endpoint 0 the handler is given the endpoint the transfer came on, and errors pass unchanged.
  recorder().answer = refused("handler says no");
  // Request type 0x21 addresses an interface and index 0 picks the only one, so the transfer is
  // forwarded although its owner argument is null.
  EXPECT_EQ(handle_transfer(device, state, device.endpoint0_out, nullptr, 3, {0x21, 9, 0x0200, 0, 3}, sent),
            refused("handler says no"));
  EXPECT_EQ(recorder().last_endpoint, device.endpoint0_out);
  EXPECT_EQ(recorder().last_transfer_buffer_length, 3u);
  EXPECT_EQ(recorder().last_out_data, sent);
  EXPECT_EQ(recorder().calls, 2);
  // Only the control transfer logged its setup packet.
  EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(RecordingDeviceTest, InvalidTransferTypeIsRefusedBeforeAnyHandler) {
  // The owner is valid here, so the attributes alone cause the refusal.
  EXPECT_EQ(handle_transfer(device, state, bad_endpoint, &device.interfaces()[0], 8, {}, {}),
            refused("Invalid endpoint attributes: 4"));
  // The setup packet is one the model would answer. The refusal and the empty log below show that
  // the attributes are checked before the packet is logged or looked at.
  EXPECT_EQ(handle_transfer(device, state, {0x80, 0xFF, 64, 0}, nullptr, 8, {0x80, 6, 0x0100, 0, 18}, {}),
            refused("Invalid endpoint attributes: 255"));
  // The attributes are valid this time, but an endpoint other than 0 needs an owner to take the
  // transfer.
  EXPECT_EQ(handle_transfer(device, state, {0x84, 3, 8, 1}, nullptr, 8, {}, {}),
            refused("Endpoint 84 belongs to no interface"));
  EXPECT_EQ(recorder().calls, 0);
  EXPECT_TRUE(log.records().empty());
}

// Keeps the arguments of the last call and answers each one with the single byte 5A, which none of
// the model's own answers in the test below could be mistaken for.
class RecordingDeviceHandler final : public DeviceRequestHandler {
 public:
  std::expected<Bytes, std::string> handle_transfer(std::uint32_t transfer_buffer_length,
                                                    const SetupPacket& setup,
                                                    std::span<const std::uint8_t> out_data) override {
    last_transfer_buffer_length = transfer_buffer_length;
    last_setup = setup;
    // Copied because the span only views the caller's bytes, which may be gone when the test
    // looks.
    last_out_data.assign(out_data.begin(), out_data.end());
    return "5A"_hex;
  }
  std::uint32_t last_transfer_buffer_length = 0;
  SetupPacket last_setup;
  Bytes last_out_data;
};

TEST_F(RecordingDeviceTest, DeviceHandlerTakesDeviceRequestsTheModelLeaves) {
  auto device_handler = LockedHandler<DeviceRequestHandler>::make<RecordingDeviceHandler>();
  // Set on a finished device. Without this handler the same kinds of vendor request are refused as
  // "not implemented", as the VendorOutToDevice and VendorInToDevice rows show.
  device.device_handler = device_handler;
  const SetupPacket vendor{0x40, 1, 2, 3, 1};
  EXPECT_EQ(handle_transfer(device, state, device.endpoint0_out, nullptr, 1, vendor, "07"_hex), "5A"_hex);
  {
    // The inner block releases the lock before the next transfer, which has to take it again to
    // reach this handler.
    auto guard = device_handler->lock();
    ASSERT_TRUE(guard);
    // The lock gives access through the base class, so the recorded fields need a downcast. It is
    // valid because make built exactly this type. The first star opens the result of lock(), the
    // second the guard.
    auto& seen = static_cast<RecordingDeviceHandler&>(**guard);
    EXPECT_EQ(seen.last_setup, vendor);
    EXPECT_EQ(seen.last_out_data, "07"_hex);
    EXPECT_EQ(seen.last_transfer_buffer_length, 1u);
  }

  EXPECT_EQ(handle_transfer(device, state, device.endpoint0_in, nullptr, 2, {0xC0, 1, 0, 0, 2}, {}),
            "5A"_hex);
  // The model still answers its own requests, and other recipients are still refused.
  EXPECT_EQ(
      handle_transfer(device, state, device.endpoint0_in, nullptr, 18, {0x80, 6, 0x0100, 0, 18}, {})->size(),
      18u);
  // A standard endpoint request stays with the model, which looks for 0x81 among this device's
  // endpoints, 0x02 and 0x83, and does not find it. Had the device handler been asked, the answer
  // would be 5A.
  EXPECT_EQ(handle_transfer(device, state, device.endpoint0_in, nullptr, 2, {0x82, 0, 0, 0x81, 2}, {}),
            refused("Endpoint 81 not found"));
  // This differs from the request above only in its type bits, class in place of standard. The
  // model has no answer for it, and since its recipient is an endpoint it is not offered to the
  // device handler either.
  EXPECT_EQ(handle_transfer(device, state, device.endpoint0_in, nullptr, 2, {0xA2, 0, 0, 0x81, 2}, {}),
            refused("not implemented: control in"));
  // None of these requests was addressed to the interface, so its handler was never called.
  EXPECT_EQ(recorder().calls, 0);
}

}  // namespace
}  // namespace device_service
