#include "device_service/service/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_log/testing/log_capture.hpp"
#include "device_service/device/interface_handler.hpp"
#include "device_service/device/locked_handler.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "device_service/log_targets.hpp"
#include "support/chord.hpp"
#include "support/import_cases.hpp"
#include "support/keyboard_bytes.hpp"
#include "support/wire_bytes.hpp"

namespace device_service::testing {
namespace {

using namespace std::chrono_literals;
namespace keyboard_bytes = test_support::keyboard_bytes;
using test_support::chord_bytes;

constexpr std::int32_t stall = -32;
constexpr std::int32_t overflow = -75;

OpReqImport import_of(const Bytes& busid) {
  OpReqImport request;
  std::copy_n(busid.begin(), std::min(busid.size(), request.busid.size()), request.busid.begin());
  return request;
}

UsbIpCmdSubmit submit_of(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep,
                         std::uint32_t transfer_buffer_length, const Bytes& setup = zeros(setup_size)) {
  UsbIpCmdSubmit request{.header = {.command = usbip_cmd_submit,
                                    .seqnum = seqnum,
                                    .devid = 0x00010002,
                                    .direction = direction,
                                    .ep = ep},
                         .transfer_buffer_length = transfer_buffer_length};
  std::copy_n(setup.begin(), setup_size, request.setup.begin());
  if (direction == direction_out) request.transfer_buffer.assign(transfer_buffer_length, 0xAB);
  return request;
}

// The program's own keyboard in a service of its own, and two sessions on it, as two connections.
class SessionsOnOneKeyboardTest : public ::testing::Test {
 protected:
  SessionsOnOneKeyboardTest() {
    std::vector<VirtualDevice> devices;
    devices.push_back(build_keyboard_device(SharedInterfaceHandler(keyboard)).value());
    input = devices.front().interfaces().front().input_signal;
    service = UsbIpService::with_devices(std::move(devices)).value();
    sessions[0].emplace(service);
    sessions[1].emplace(service);
  }

  Session& a() { return *sessions[0]; }
  Session& b() { return *sessions[1]; }

  // One cycle of the program's key loop: the chord queued, then the keyboard's signal rung.
  void type_chord() { test_support::type_chord(*keyboard, *input); }

  std::shared_ptr<LockedKeyboard> keyboard = std::make_shared<LockedKeyboard>();
  std::shared_ptr<InputSignal> input;
  std::shared_ptr<UsbIpService> service;
  std::array<std::optional<Session>, 2> sessions;
};

Replies replies_to(Session& session, const UsbIpRequest& request) {
  Replies replies;
  session.handle(request, replies);
  return replies;
}

UsbIpReply reply_to(Session& session, const UsbIpRequest& request) {
  Replies replies = replies_to(session, request);
  if (replies.size() != 1) throw std::runtime_error(fmt::format("{} replies, not one", replies.size()));
  return std::move(replies.front());
}

// The completions a wake at `now` gives, as seqnum and data.
std::vector<std::pair<std::uint32_t, Bytes>> woken(Session& session,
                                                   Session::Clock::time_point now = Session::Clock::now()) {
  Replies replies;
  session.wake(now, replies);
  std::vector<std::pair<std::uint32_t, Bytes>> completions;
  for (const UsbIpReply& reply : replies) {
    const auto& completion = std::get<UsbIpRetSubmit>(reply);
    EXPECT_EQ(completion.status, 0);
    completions.emplace_back(completion.header.seqnum, completion.transfer_buffer);
  }
  return completions;
}

// The bus ids of the devices a session is offered.
std::vector<std::string> listed(Session& session) {
  const auto list = std::get<OpRepDevlist>(reply_to(session, OpReqDevlist{}));
  std::vector<std::string> ids;
  for (const DeviceRecord& record : list.devices) ids.push_back(record.bus_id);
  return ids;
}

// The device's bus id on success, nothing when the import was refused.
std::optional<std::string> imported(Session& session, const Bytes& busid) {
  const auto reply = std::get<OpRepImport>(reply_to(session, import_of(busid)));
  if (reply.status == status_success && reply.device) return reply.device->bus_id;
  EXPECT_EQ(reply.status, status_failure);
  EXPECT_FALSE(reply.device.has_value());
  return std::nullopt;
}

UsbIpRetSubmit completed(Session& session, const UsbIpCmdSubmit& request) {
  return std::get<UsbIpRetSubmit>(reply_to(session, request));
}

const std::vector<std::string> keyboard_only{"0-0-0"};
const std::vector<std::string> nothing{};

class SessionBusIdTest : public SessionsOnOneKeyboardTest, public ::testing::WithParamInterface<BusIdCase> {};

TEST_P(SessionBusIdTest, ImportSucceedsOnlyForTheExactName) {
  EXPECT_EQ(imported(a(), GetParam().busid),
            GetParam().imported ? std::optional<std::string>("0-0-0") : std::nullopt);
  EXPECT_EQ(a().holds_device(), GetParam().imported);
  EXPECT_EQ(listed(b()), GetParam().imported ? nothing : keyboard_only);
}

INSTANTIATE_TEST_SUITE_P(Session, SessionBusIdTest, ::testing::ValuesIn(bus_id_cases()),
                         [](const ::testing::TestParamInfo<BusIdCase>& info) { return info.param.name; });

class SessionClaimTest : public SessionsOnOneKeyboardTest, public ::testing::WithParamInterface<ClaimCase> {};

// A session that ends can go on and import again, as a new connection would.
TEST_P(SessionClaimTest, EachStepSeesWhoHoldsTheKeyboard) {
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const ClaimStep& step = GetParam().steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i + 1 << " by " << (step.by == A ? 'A' : 'B'));
    Session& session = *sessions[step.by];
    switch (step.act) {
      case ClaimAct::list:
        EXPECT_EQ(listed(session), step.keyboard ? keyboard_only : nothing);
        break;
      case ClaimAct::import:
        EXPECT_EQ(imported(session, step.busid),
                  step.keyboard ? std::optional<std::string>("0-0-0") : std::nullopt);
        break;
      case ClaimAct::end:
        session.end();
        EXPECT_FALSE(session.holds_device());
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Session, SessionClaimTest, ::testing::ValuesIn(claim_cases()),
                         [](const ::testing::TestParamInfo<ClaimCase>& info) { return info.param.name; });

// A connection that ends by an exception gives its device back as its session is destroyed.
TEST_F(SessionsOnOneKeyboardTest, DestroyedSessionGivesItsDeviceBack) {
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  sessions[0].reset();
  EXPECT_EQ(listed(b()), keyboard_only);
}

// ---------------------------------------------------------------------------------------------
// Submitted transfers and unlinks.

void expect_echo(const UsbIpRetSubmit& reply, const UsbIpCmdSubmit& request) {
  EXPECT_EQ(reply.header.command, usbip_ret_submit);
  EXPECT_EQ(reply.header.seqnum, request.header.seqnum);
  EXPECT_EQ(reply.header.devid, request.header.devid);
  EXPECT_EQ(reply.header.direction, request.header.direction);
  EXPECT_EQ(reply.header.ep, request.header.ep);
}

// With nothing imported there is no device to route to, whatever the endpoint: each transfer
// stalls alone, and the session goes on.
TEST_F(SessionsOnOneKeyboardTest, SubmitWithoutADeviceStalls) {
  const auto check_stalls = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& request : {submit_of(7, direction_in, 1, 8), submit_of(8, direction_in, 0, 18),
                                submit_of(9, direction_out, 0, 0)}) {
      const UsbIpRetSubmit reply = completed(a(), request);
      expect_echo(reply, request);
      EXPECT_EQ(reply.status, stall);
      EXPECT_EQ(reply.actual_length, 0u);
      EXPECT_TRUE(reply.transfer_buffer.empty());
    }
  };
  check_stalls("before any import");
  ASSERT_FALSE(imported(a(), text_bytes("0-0-1")));
  check_stalls("after a failed import");
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  a().end();
  check_stalls("after the session gave its device back");
  EXPECT_EQ(listed(a()), keyboard_only);
}

const Bytes get_device_descriptor = "80 06 00 01 00 00 40 00"_hex;
const Bytes set_configuration = "00 09 01 00 00 00 00 00"_hex;

struct EndpointCase {
  std::string name;
  std::uint32_t direction;
  std::uint32_t ep;
  std::uint32_t transfer_buffer_length;
  Bytes setup;
  bool typed;           // the chord is queued before the transfer
  bool held;            // the session holds the poll instead of answering it
  std::int32_t status;  // of the reply
  Bytes data;           // of the reply
};

void PrintTo(const EndpointCase& row, std::ostream* out) {
  *out << row.name;
}

class SessionEndpointTest : public SessionsOnOneKeyboardTest,
                            public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(SessionEndpointTest, TransferIsRoutedByDirectionAndEndpoint) {
  const EndpointCase& row = GetParam();
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  if (row.typed) type_chord();
  const UsbIpCmdSubmit request = submit_of(42, row.direction, row.ep, row.transfer_buffer_length, row.setup);
  const Replies replies = replies_to(a(), request);
  EXPECT_EQ(a().held_polls(), row.held ? 1u : 0u);
  ASSERT_EQ(replies.size(), row.held ? 0u : 1u);
  if (row.held) return;
  const auto& reply = std::get<UsbIpRetSubmit>(replies.front());
  expect_echo(reply, request);
  EXPECT_EQ(reply.status, row.status);
  EXPECT_EQ(reply.actual_length, row.data.size());
  EXPECT_EQ(reply.transfer_buffer, row.data);
}

const Bytes no_setup = zeros(setup_size);

INSTANTIATE_TEST_SUITE_P(
    Session, SessionEndpointTest,
    ::testing::Values(
        EndpointCase{"ControlInOnEndpointZero", direction_in, 0, 64, get_device_descriptor, false, false, 0,
                     keyboard_bytes::device_descriptor},
        EndpointCase{
            "ControlAnswerIsCutToTheBuffer", direction_in, 0, 8, get_device_descriptor, false, false, 0,
            Bytes(keyboard_bytes::device_descriptor.begin(), keyboard_bytes::device_descriptor.begin() + 8)},
        EndpointCase{"ControlOutOnEndpointZeroCarriesNoData",
                     direction_out,
                     0,
                     0,
                     set_configuration,
                     false,
                     false,
                     0,
                     {}},
        EndpointCase{"InterruptInWithNothingQueuedIsHeld", direction_in, 1, 8, no_setup, false, true, 0, {}},
        EndpointCase{"InterruptInWithTheChordQueuedIsAnsweredAtOnce", direction_in, 1, 8, no_setup, true,
                     false, 0, chord_bytes},
        EndpointCase{"EndpointIsLookedUpByItsLowByteOnly", direction_in, 0x101, 8, no_setup, true, false, 0,
                     chord_bytes},
        EndpointCase{
            "ReportLargerThanTheBufferOverflows", direction_in, 1, 7, no_setup, true, false, overflow, {}},
        EndpointCase{"OutOnEndpointOneIsNotTheInterruptEndpoint",
                     direction_out,
                     1,
                     8,
                     no_setup,
                     true,
                     false,
                     stall,
                     {}},
        EndpointCase{"UnknownInEndpoint", direction_in, 2, 8, no_setup, true, false, stall, {}},
        EndpointCase{"RefusedControlRequestStalls",
                     direction_in,
                     0,
                     2,
                     "A0 01 00 00 00 00 02 00"_hex,
                     false,
                     false,
                     stall,
                     {}}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) { return info.param.name; });

// What the keyboard logged, in order.
std::vector<std::string> keyboard_lines(const console_log::testing::LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& record : log.records())
    if (record.target == hid_keyboard_log_target) lines.push_back(record.message);
  return lines;
}

// A held poll leaves the connection what it waits on: the keyboard's signal as it stood before the
// device was asked, and no deadline at the idle rate 0 a keyboard starts with. Once the chord
// comes, the wake delivers it, and what the keyboard noted on the way is logged once.
TEST_F(SessionsOnOneKeyboardTest, HeldPollWaitsOnTheKeyboardsSignalAndCompletesWithWhatCameMeanwhile) {
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  const console_log::testing::LogCapture log;
  const InputSignal::Generation before = input->generation();
  ASSERT_TRUE(replies_to(a(), submit_of(5, direction_in, 1, 8)).empty());
  const std::optional<PollWake> wake = a().poll_wake();
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->signal, input.get());
  EXPECT_EQ(wake->seen, before);
  EXPECT_EQ(wake->deadline, std::nullopt);
  EXPECT_TRUE(woken(a()).empty());  // woken with nothing new, it stays held

  type_chord();
  EXPECT_NE(input->generation(), a().poll_wake()->seen);
  EXPECT_EQ(woken(a()), (std::vector<std::pair<std::uint32_t, Bytes>>{{5, chord_bytes}}));
  EXPECT_EQ(a().poll_wake(), std::nullopt);
  EXPECT_EQ(keyboard_lines(log), std::vector<std::string>{"HID key down"});

  // The filler after the press comes at once: only an empty answer is held.
  const auto filler = completed(a(), submit_of(6, direction_in, 1, 8));
  EXPECT_EQ(filler.transfer_buffer, zeros(8));
  EXPECT_EQ(keyboard_lines(log), (std::vector<std::string>{"HID key down", "HID key up"}));
}

struct QueuedCase {
  std::string name;
  std::uint32_t polls;
  bool whole_cycle;  // the chord's press and release, or its press alone
  std::vector<std::pair<std::uint32_t, Bytes>> completed;
  std::size_t still_held;
};

void PrintTo(const QueuedCase& row, std::ostream* out) {
  *out << row.name;
}

class QueuedPollsTest : public SessionsOnOneKeyboardTest, public ::testing::WithParamInterface<QueuedCase> {};

// Every queued poll waits; input goes to the oldest, the filler to the next, in the order the
// host queued them, as a host controller delivers them; the rest stay held.
TEST_P(QueuedPollsTest, InputGoesToTheOldestPollsInOrder) {
  const QueuedCase& row = GetParam();
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  for (std::uint32_t seqnum = 1; seqnum <= row.polls; ++seqnum)
    ASSERT_TRUE(replies_to(a(), submit_of(seqnum, direction_in, 1, 8)).empty());
  EXPECT_TRUE(woken(a()).empty());
  if (row.whole_cycle) {
    type_chord();
  } else {
    keyboard->lock().value()->queue_report(test_support::chord);
    input->ring();
  }
  EXPECT_EQ(woken(a()), row.completed);
  EXPECT_EQ(a().held_polls(), row.still_held);
}

INSTANTIATE_TEST_SUITE_P(
    Session, QueuedPollsTest,
    ::testing::Values(QueuedCase{"TwoPollsThePress", 2, false, {{1, chord_bytes}, {2, zeros(8)}}, 0},
                      QueuedCase{"FourPollsThePress", 4, false, {{1, chord_bytes}, {2, zeros(8)}}, 2},
                      QueuedCase{"FourPollsTheWholeCycle",
                                 4,
                                 true,
                                 {{1, chord_bytes}, {2, zeros(8)}, {3, zeros(8)}, {4, zeros(8)}},
                                 0}),
    [](const ::testing::TestParamInfo<QueuedCase>& info) { return info.param.name; });

// A poll that comes while others are held is not asked: it would take input queued since, before
// the polls the host queued first.
TEST_F(SessionsOnOneKeyboardTest, APollBehindHeldOnesTakesNothingBeforeThem) {
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  ASSERT_TRUE(replies_to(a(), submit_of(1, direction_in, 1, 8)).empty());
  type_chord();
  EXPECT_TRUE(replies_to(a(), submit_of(2, direction_in, 1, 8)).empty());
  EXPECT_EQ(woken(a()), (std::vector<std::pair<std::uint32_t, Bytes>>{{1, chord_bytes}, {2, zeros(8)}}));
}

// An unlink of a held poll completes that poll empty, then answers the unlink; the others stay
// held, in order. A control transfer while polls wait is answered at once and leaves them held.
TEST_F(SessionsOnOneKeyboardTest, UnlinkAndControlTransfersAreAnsweredWhilePollsWait) {
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  for (std::uint32_t seqnum = 1; seqnum <= 3; ++seqnum)
    ASSERT_TRUE(replies_to(a(), submit_of(seqnum, direction_in, 1, 8)).empty());

  const auto descriptor = completed(a(), submit_of(10, direction_in, 0, 64, get_device_descriptor));
  EXPECT_EQ(descriptor.transfer_buffer, keyboard_bytes::device_descriptor);
  EXPECT_EQ(a().held_polls(), 3u);

  const UsbIpCmdUnlink unlink{
      .header = {.command = usbip_cmd_unlink, .seqnum = 11, .devid = 0x00010002, .direction = 1, .ep = 1},
      .unlink_seqnum = 2};
  const Replies replies = replies_to(a(), unlink);
  ASSERT_EQ(replies.size(), 2u);
  const auto& unlinked = std::get<UsbIpRetSubmit>(replies[0]);
  EXPECT_EQ(unlinked.header.seqnum, 2u);
  EXPECT_EQ(unlinked.status, 0);
  EXPECT_EQ(unlinked.actual_length, 0u);
  EXPECT_EQ(std::get<UsbIpRetUnlink>(replies[1]).header.seqnum, 11u);
  EXPECT_EQ(std::get<UsbIpRetUnlink>(replies[1]).status, 0);
  EXPECT_EQ(a().held_polls(), 2u);

  type_chord();
  EXPECT_EQ(woken(a()), (std::vector<std::pair<std::uint32_t, Bytes>>{{1, chord_bytes}, {3, zeros(8)}}));
}

// Past the bound, the oldest held poll makes room by completing empty.
TEST_F(SessionsOnOneKeyboardTest, APollPastTheBoundCompletesTheOldestEmpty) {
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  for (std::uint32_t seqnum = 1; seqnum <= Session::max_held_polls; ++seqnum)
    ASSERT_TRUE(replies_to(a(), submit_of(seqnum, direction_in, 1, 8)).empty());
  const auto oldest = completed(a(), submit_of(Session::max_held_polls + 1, direction_in, 1, 8));
  EXPECT_EQ(oldest.header.seqnum, 1u);
  EXPECT_EQ(oldest.status, 0);
  EXPECT_EQ(oldest.actual_length, 0u);
  EXPECT_EQ(a().held_polls(), Session::max_held_polls);
  type_chord();
  EXPECT_EQ(woken(a()).front(), (std::pair<std::uint32_t, Bytes>{2, chord_bytes}));
}

// Answers every poll empty, and rings its interface's signal while it answers: input that comes
// between the device's empty answer and the start of the wait.
class RingingHandler final : public InterfaceHandler {
 public:
  [[nodiscard]] Bytes class_descriptor() const override { return {}; }
  [[nodiscard]] HandlerAnswer handle_transfer(const VirtualInterface& owner, const EndpointDescription&,
                                              std::uint32_t, const SetupPacket&,
                                              std::span<const std::uint8_t>) override {
    owner.input_signal->ring();
    return Bytes{};
  }
};

// The wait carries the generation read before the device was asked, so it returns at once for
// that input; read after, the wait would sleep through it, at idle rate 0 for good. So after a wake
// that asked again.
TEST(SessionHeldPollTest, InputThatComesWhileTheDeviceAnswersEndsTheWaitAtOnce) {
  std::vector<VirtualDevice> devices;
  devices.push_back(build_keyboard_device(LockedHandler<InterfaceHandler>::make<RingingHandler>()).value());
  Session session(UsbIpService::with_devices(std::move(devices)).value());
  ASSERT_TRUE(imported(session, keyboard_bus_id));
  ASSERT_TRUE(replies_to(session, submit_of(1, direction_in, 1, 8)).empty());
  EXPECT_NE(session.poll_wake()->seen, session.poll_wake()->signal->generation());
  EXPECT_TRUE(woken(session).empty());
  EXPECT_NE(session.poll_wake()->seen, session.poll_wake()->signal->generation());
}

// At a non-zero idle rate each held poll has a deadline; a wake before it leaves the poll held, one
// at or after it completes the poll with the keyboard's current report, all keys up.
TEST_F(SessionsOnOneKeyboardTest, HeldPollCompletesWithTheIdleReportOnceItsIdlePeriodHasPassed) {
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  ASSERT_EQ(completed(a(), submit_of(4, direction_out, 0, 0, "21 0A 00 02 00 00 00 00"_hex)).status, 0);
  const auto start = Session::Clock::now();
  ASSERT_TRUE(replies_to(a(), submit_of(5, direction_in, 1, 8)).empty());
  std::this_thread::sleep_for(2ms);  // the second poll's period ends later
  ASSERT_TRUE(replies_to(a(), submit_of(6, direction_in, 1, 8)).empty());
  const auto deadline = a().poll_wake()->deadline;
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, start + 8ms);  // rate 2, in units of 4 ms
  EXPECT_LE(*deadline, Session::Clock::now() + 8ms);
  EXPECT_TRUE(woken(a(), *deadline - 1ms).empty());
  EXPECT_EQ(woken(a(), *deadline), (std::vector<std::pair<std::uint32_t, Bytes>>{{5, zeros(8)}}));
  EXPECT_EQ(woken(a(), *deadline + 8ms), (std::vector<std::pair<std::uint32_t, Bytes>>{{6, zeros(8)}}));
}

// A halted interrupt endpoint stalls every poll at once and takes nothing off the queue; once the
// host clears the halt the chord comes as it was. The next host's import starts unhalted,
// configured and at idle rate 0, whatever the one before set.
TEST_F(SessionsOnOneKeyboardTest, HaltedEndpointStallsPollsUntilTheHostClearsIt) {
  const Bytes set_halt = "02 03 00 00 81 00 00 00"_hex;
  const Bytes clear_halt = "02 01 00 00 81 00 00 00"_hex;
  const Bytes endpoint_status = "82 00 00 00 81 00 02 00"_hex;
  const Bytes get_configuration = "80 08 00 00 00 00 01 00"_hex;
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  type_chord();
  EXPECT_EQ(completed(a(), submit_of(1, direction_out, 0, 0, set_halt)).status, 0);
  EXPECT_EQ(completed(a(), submit_of(2, direction_in, 0, 2, endpoint_status)).transfer_buffer, "01 00"_hex);
  for (std::uint32_t seqnum = 3; seqnum <= 4; ++seqnum) {
    const UsbIpRetSubmit stalled = completed(a(), submit_of(seqnum, direction_in, 1, 8));
    EXPECT_EQ(stalled.status, stall);
    EXPECT_TRUE(stalled.transfer_buffer.empty());
  }
  EXPECT_EQ(completed(a(), submit_of(5, direction_out, 0, 0, clear_halt)).status, 0);
  EXPECT_EQ(completed(a(), submit_of(6, direction_in, 1, 8)).transfer_buffer, chord_bytes);

  EXPECT_EQ(completed(a(), submit_of(7, direction_out, 0, 0, set_halt)).status, 0);
  EXPECT_EQ(completed(a(), submit_of(8, direction_out, 0, 0, "00 09 00 00 00 00 00 00"_hex)).status, 0);
  EXPECT_EQ(completed(a(), submit_of(9, direction_out, 0, 0, set_halt)).status, 0);
  ASSERT_EQ(completed(a(), submit_of(10, direction_out, 0, 0, "21 0A 00 02 00 00 00 00"_hex)).status, 0);
  a().end();
  ASSERT_TRUE(imported(b(), keyboard_bus_id));
  EXPECT_EQ(completed(b(), submit_of(11, direction_in, 0, 2, endpoint_status)).transfer_buffer, "00 00"_hex);
  EXPECT_EQ(completed(b(), submit_of(12, direction_in, 0, 1, get_configuration)).transfer_buffer, "01"_hex);
  EXPECT_EQ(completed(b(), submit_of(13, direction_in, 0, 1, "A1 02 00 00 00 00 01 00"_hex)).transfer_buffer,
            "00"_hex);
}

// An unlink of what the session does not hold cancels nothing; its reply carries its own seqnum,
// whether or not the session holds a device.
TEST_F(SessionsOnOneKeyboardTest, UnlinkIsAnsweredWithItsOwnSeqnum) {
  const UsbIpCmdUnlink request{
      .header = {.command = usbip_cmd_unlink, .seqnum = 0x51, .devid = 0x00010002, .direction = 1, .ep = 1},
      .unlink_seqnum = 0x2A};
  const UsbIpRetUnlink expected{
      .header = {.command = usbip_ret_unlink, .seqnum = 0x51, .devid = 0x00010002, .direction = 1, .ep = 1},
      .status = 0};
  EXPECT_EQ(std::get<UsbIpRetUnlink>(reply_to(a(), request)), expected);
  ASSERT_TRUE(imported(a(), keyboard_bus_id));
  EXPECT_EQ(std::get<UsbIpRetUnlink>(reply_to(a(), request)), expected);
}

}  // namespace
}  // namespace device_service::testing
