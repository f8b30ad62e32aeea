// Interrupt IN polls held while the keyboard has nothing to say.

#include "support/service_fixture.hpp"

namespace device_service::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// Held polls: an interrupt IN poll with nothing to deliver waits, as a device NAKs, until a
// report comes, the host speaks or closes, or, at a non-zero idle rate, the idle period passes.
// Each case holds several polls in a row on one connection: every hold must watch the socket, not
// only the first.

using Clock = std::chrono::steady_clock;

// What ends a hold "at once" must beat this by far on a loaded machine.
constexpr auto at_once = 500ms;
// Long enough for the server to have read a poll and started holding it.
constexpr auto poll_settles = 50ms;
// A hold at idle rate 0 is watched this long for a completion that must not come.
constexpr auto held_quietly = 300ms;

Bytes poll_request(std::uint32_t seqnum) {
  return submit_request(seqnum, direction_in, keyboard_ep, 8, no_setup);
}

Bytes set_idle_request(std::uint32_t seqnum, std::uint8_t rate) {
  return submit_request(seqnum, direction_out, 0, 0, setup_bytes(0x21, 0x0A, rate << 8, 0, 0));
}

// Whether nothing at all arrives on the connection for `quiet`.
bool silent_for(UsbIpTestClient& client, std::chrono::milliseconds quiet) {
  client.set_timeout(quiet);
  const auto got = client.read_exact(1);
  client.set_timeout(UsbIpTestClient::default_timeout);
  return !got && got.error() == IoFailure::timed_out;
}

void expect_empty_completion(const SubmitReply& reply, std::uint32_t seqnum) {
  expect_echo(reply, seqnum, direction_in, keyboard_ep);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.actual_length, 0u);
}

// At idle rate 0, the keyboard's own and the one Linux sets, nothing but the host or input ends a
// hold: a poll stays held for seconds.
TEST_F(ServiceTest, AtIdleRateZeroAPollStaysHeldForSeconds) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  ASSERT_EQ(submit(client, set_idle_request(1, 0)).status, 0);
  must(client.send(poll_request(2)), "send the poll");
  EXPECT_TRUE(silent_for(client, 2s));
  must(client.send(unlink_request(3, 2)), "send the unlink");
  expect_empty_completion(must(client.read_submit_reply(), "read the completion"), 2);
  EXPECT_EQ(must(client.read_exact(48), "read USBIP_RET_UNLINK")[3], 0x04);
}

TEST_F(ServiceTest, ChordTypedWhileAPollIsHeldCompletesItAtOnce) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  std::uint32_t seqnum = 0;
  for (int chord_number = 1; chord_number <= 2; ++chord_number) {
    SCOPED_TRACE(fmt::format("chord {}", chord_number));
    must(client.send(poll_request(++seqnum)), "send the poll");
    ASSERT_TRUE(silent_for(client, held_quietly));
    const auto typed = Clock::now();
    std::thread key_loop([this] { type_chord(); });  // the program types on a thread of its own
    const SubmitReply reply = must(client.read_submit_reply(), "read the completion");
    const auto latency = Clock::now() - typed;
    key_loop.join();
    expect_echo(reply, seqnum, direction_in, keyboard_ep);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(hex(reply.data), hex(chord_bytes));
    EXPECT_LT(latency, at_once);
    for (int rest = 0; rest < 3; ++rest) EXPECT_EQ(submit(client, poll_request(++seqnum)).data, zeros(8));
  }
}

class UnlinkTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

// An unlink of the held poll, sent with it or while it is held, completes it empty first, then is
// answered; so on each of several holds in a row.
TEST_P(UnlinkTest, UnlinkOfTheHeldPollEndsItAtOnce) {
  const bool with_the_poll = GetParam();
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  for (std::uint32_t seqnum = 1; seqnum <= 3; ++seqnum) {
    SCOPED_TRACE(fmt::format("hold {}", seqnum));
    auto sent = Clock::now();
    if (with_the_poll) {
      must(client.send(concat({poll_request(seqnum), unlink_request(100, seqnum)})), "send the poll and unlink");
    } else {
      must(client.send(poll_request(seqnum)), "send the poll");
      ASSERT_TRUE(silent_for(client, seqnum == 1 ? poll_settles : held_quietly));
      sent = Clock::now();
      must(client.send(unlink_request(100, seqnum)), "send the unlink");
    }
    expect_empty_completion(must(client.read_submit_reply(), "read the completion"), seqnum);
    EXPECT_LT(Clock::now() - sent, at_once);
    const Bytes answer = must(client.read_exact(48), "read USBIP_RET_UNLINK");
    EXPECT_EQ(hex(Bytes(answer.begin() + 4, answer.begin() + 8)), "00 00 00 64");  // its seqnum
  }
}

INSTANTIATE_TEST_SUITE_P(ConnectionService, UnlinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SentWithThePoll" : "SentWhileThePollIsHeld";
                         });

// While polls wait the connection goes on reading: a control transfer is answered at once, and
// the polls stay held.
TEST_F(ServiceTest, ControlTransfersAreAnsweredAtOnceWhilePollsWait) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  for (std::uint32_t seqnum = 1; seqnum <= 3; ++seqnum) {
    SCOPED_TRACE(fmt::format("{} held", seqnum));
    must(client.send(poll_request(seqnum)), "send the poll");
    ASSERT_TRUE(silent_for(client, poll_settles));
    const auto sent = Clock::now();
    const SubmitReply reply =
        submit(client, submit_request(100 + seqnum, direction_in, 0, 18, setup_bytes(0x80, 6, 0x0100, 0, 18)));
    EXPECT_LT(Clock::now() - sent, at_once);
    expect_echo(reply, 100 + seqnum, direction_in, 0);
    EXPECT_EQ(reply.data.size(), 18u);
    EXPECT_TRUE(silent_for(client, poll_settles));
  }
}

// A host may keep several polls in flight: at rest every one of them waits, and input goes to the
// oldest, the filler to the next, while the others go on waiting.
TEST_F(ServiceTest, FourQueuedPollsGetNothingAtRestThenThePressAndTheFiller) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  ASSERT_EQ(submit(client, set_idle_request(1, 0)).status, 0);
  for (std::uint32_t seqnum = 2; seqnum <= 5; ++seqnum) must(client.send(poll_request(seqnum)), "send a poll");
  EXPECT_TRUE(silent_for(client, 3s));
  queue(test_support::chord);
  input->ring();
  const SubmitReply press = must(client.read_submit_reply(), "read the press");
  expect_echo(press, 2, direction_in, keyboard_ep);
  EXPECT_EQ(hex(press.data), hex(chord_bytes));
  const SubmitReply filler = must(client.read_submit_reply(), "read the filler");
  expect_echo(filler, 3, direction_in, keyboard_ep);
  EXPECT_EQ(hex(filler.data), hex(zeros(8)));
  EXPECT_TRUE(silent_for(client, held_quietly));
}

// Each chord's four reports complete the four polls a host keeps queued, chord after chord, the
// polls sent again as their completions come, one by one.
TEST_F(ServiceTest, EveryChordCompletesTheFourQueuedPollsInOrder) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  std::uint32_t seqnum = 0;
  for (std::uint32_t i = 0; i < 4; ++i) must(client.send(poll_request(++seqnum)), "send a poll");
  for (int chord_number = 1; chord_number <= 10; ++chord_number) {
    SCOPED_TRACE(fmt::format("chord {}", chord_number));
    ASSERT_TRUE(silent_for(client, poll_settles));
    type_chord();
    for (std::uint32_t i = 0; i < 4; ++i) {
      const SubmitReply reply = must(client.read_submit_reply(), "read a completion");
      expect_echo(reply, seqnum - 3 + i, direction_in, keyboard_ep);
      EXPECT_EQ(hex(reply.data), hex(i == 0 ? chord_bytes : zeros(8)));
      must(client.send(poll_request(seqnum + 1 + i)), "send a poll");
    }
    seqnum += 4;
  }
}

TEST_F(ServiceTest, ClientClosingDuringALaterHoldGivesTheDeviceBackAtOnce) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  must(client.send(poll_request(1)), "send the poll");
  ASSERT_TRUE(silent_for(client, held_quietly));
  must(client.send(unlink_request(2, 1)), "send the unlink");
  expect_empty_completion(must(client.read_submit_reply(), "read the completion"), 1);
  ASSERT_TRUE(client.read_exact(48));
  must(client.send(poll_request(3)), "send the poll");
  ASSERT_TRUE(silent_for(client, held_quietly));
  const auto closed = Clock::now();
  client.close();
  ASSERT_TRUE(keyboard_offered_again());
  EXPECT_LT(Clock::now() - closed, at_once);
}

// With a non-zero idle rate a poll with nothing new completes once the idle period has passed,
// with the report as it stands: all keys up. Rate 2 is 8 ms.
TEST_F(ServiceTest, AtIdleRateTwoAnIdlePollCompletesAfterEightMillisecondsWithAllKeysUp) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  ASSERT_EQ(submit(client, set_idle_request(1, 2)).status, 0);
  const SubmitReply idle =
      submit(client, submit_request(2, direction_in, 0, 1, setup_bytes(0xA1, 2, 0, 0, 1)));
  EXPECT_EQ(hex(idle.data), "02");
  for (std::uint32_t seqnum = 3; seqnum <= 5; ++seqnum) {
    SCOPED_TRACE(fmt::format("poll {}", seqnum));
    const auto sent = Clock::now();
    const SubmitReply reply = submit(client, poll_request(seqnum));
    const auto elapsed = Clock::now() - sent;
    expect_echo(reply, seqnum, direction_in, keyboard_ep);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(hex(reply.data), hex(zeros(8)));
    EXPECT_GE(elapsed, 8ms - 1ms);
    EXPECT_LT(elapsed, 8ms + 150ms);
  }
  // Back at rate 0 the next poll is held again.
  ASSERT_EQ(submit(client, set_idle_request(6, 0)).status, 0);
  must(client.send(poll_request(7)), "send the poll");
  EXPECT_TRUE(silent_for(client, held_quietly));
}

}  // namespace
}  // namespace device_service::testing
