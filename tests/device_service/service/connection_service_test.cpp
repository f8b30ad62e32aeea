#include "device_service/service/connection_service.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console_log/testing/log_capture.hpp"
#include "device_service/device/input_signal.hpp"
#include "device_service/device/locked_handler.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/log_targets.hpp"
#include "main/key_loop.hpp"
#include "main/keyboard_definition.hpp"
#include "support/allocation_counter.hpp"
#include "support/keyboard_bytes.hpp"
#include "support/usbip_test_client.hpp"
#include "support/wire_bytes.hpp"

namespace device_service::testing {
namespace {

using namespace std::chrono_literals;
using ::console_log::LogLevel;
using ::console_log::testing::CapturedRecord;
using ::console_log::testing::LogCapture;
using ::tapwick::testing::devlist_request;
using ::tapwick::testing::direction_in;
using ::tapwick::testing::direction_out;
using ::tapwick::testing::import_request;
using ::tapwick::testing::IoFailure;
using ::tapwick::testing::setup_bytes;
using ::tapwick::testing::SetupBytes;
using ::tapwick::testing::submit_request;
using ::tapwick::testing::SubmitReply;
using ::tapwick::testing::unlink_request;
using ::tapwick::testing::UsbIpTestClient;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// Long enough for a sanitizer build on a busy machine; a reply that takes longer is a blocked server.
constexpr auto answer_within = 2s;
constexpr auto settle_within = 5s;
// Lets a client that does not read back the server's replies up after a few kilobytes.
constexpr int small_socket_buffers = 4096;

const Bytes keyboard_record =
    concat({text_bytes("/sys/bus/0/0/0"), zeros(242), text_bytes("0-0-0"), zeros(27),
            // busnum, devnum, speed (high), vendor, product, bcdDevice,
            // class, subclass, protocol, configuration value and count, interfaces
            "00000000 00000000 00000003 0000 0000 0000 00 00 00 01 01 01"_hex});
const Bytes list_with_keyboard =
    concat({"0111 0005 00000000 00000001"_hex, keyboard_record, "03 00 00 00"_hex});
const Bytes empty_list = "0111 0005 00000000 00000000"_hex;
const Bytes import_success = concat({"0111 0003 00000000"_hex, keyboard_record});
const Bytes import_failure = "0111 0003 00000001"_hex;

Bytes be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::string hex(const Bytes& bytes) {
  return fmt::format("{:02x}", fmt::join(bytes, " "));
}

template <typename T>
T must(std::expected<T, IoFailure> result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, to_string(result.error())));
  return std::move(*result);
}

void must(std::expected<void, IoFailure> result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, to_string(result.error())));
}

// Polls until the condition holds or the time is up; returns whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = settle_within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

VirtualDevice program_keyboard(SharedInterfaceHandler handler) {
  return tapwick::build_keyboard_device(std::move(handler)).value();
}

// The service with the program's own keyboard (or another handler or device around it), on a
// loopback port of its own. Each connection runs on one of two executors that run a handler at a
// time, dealt out in turn: first a context of its own run by one thread, as in the program, then a
// strand over a pool of two threads, whose reactor another thread may run meanwhile.
class ServiceTest : public ::testing::Test {
 protected:
  // Another handler, if given, takes the keyboard's place in the device.
  explicit ServiceTest(std::chrono::milliseconds idle_timeout = default_idle_timeout,
                       SharedInterfaceHandler handler = nullptr,
                       VirtualDevice (*make_device)(SharedInterfaceHandler) = program_keyboard) {
    std::vector<VirtualDevice> devices;
    devices.push_back(make_device(handler ? std::move(handler) : SharedInterfaceHandler(keyboard)));
    input = devices.front().interfaces().front().input_signal;
    service = UsbIpService::with_devices(std::move(devices)).value();
    auto acceptor = bind_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}).value();
    port = acceptor.local_endpoint().port();
    // The listener runs on a strand so that the test's cancellation never races its resumption.
    asio::co_spawn(listener_strand,
                   accept_connections(service, std::move(acceptor),
                                      {own_context.get_executor(), asio::make_strand(io)}, idle_timeout),
                   asio::bind_cancellation_slot(stop_accepting.slot(), [this](const std::exception_ptr&) {
                     own_context_busy.reset();
                   }));
    for (std::size_t i = 0; i < workers.size(); ++i) {
      workers[i] = std::thread([this, &context = i == 0 ? own_context : io] {
        context.run();
        std::lock_guard lock(mutex);
        ++workers_done;
        all_done.notify_all();
      });
    }
  }

  // The test's clients are gone by now, so once the listener stops every connection must end by
  // itself and the workers run out of work.
  ~ServiceTest() override {
    asio::post(listener_strand, [this] { stop_accepting.emit(asio::cancellation_type::all); });
    std::unique_lock lock(mutex);
    if (!all_done.wait_for(lock, settle_within, [&] { return workers_done == workers.size(); })) {
      ADD_FAILURE() << "a connection was still served after its client had gone";
      io.stop();
      own_context.stop();
    }
    lock.unlock();
    for (std::thread& worker : workers) worker.join();
  }

  UsbIpTestClient connect(std::chrono::milliseconds timeout = UsbIpTestClient::default_timeout,
                          int buffer_size = 0) const {
    auto client = UsbIpTestClient::connect(port, timeout, buffer_size);
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
  }

  // Asked of the service directly: a probe over the wire or through a session would add its own
  // lines to the log that some tests count.
  bool keyboard_offered_again() {
    std::vector<DeviceRecord> offered;
    return eventually([&] {
      service->offered_records(offered);
      return offered.size() == 1 && offered.front().bus_id == "0-0-0";
    });
  }

  void queue(const KeyboardReport& report) { keyboard->lock().value()->queue_report(report); }

  // One cycle of the program's key loop: the chord queued, then the keyboard's signal rung.
  void type_chord() { ASSERT_TRUE(tapwick::simulate_key_event(*keyboard, *input, chord).has_value()); }

  std::shared_ptr<LockedKeyboard> keyboard = std::make_shared<LockedKeyboard>();
  std::shared_ptr<InputSignal> input;
  const KeyboardReport chord{.modifier_bits = 0x04, .key_usages = {0x35, 0, 0, 0, 0, 0}};
  asio::io_context io;
  asio::io_context own_context{1};
  // Until the listener has stopped: connections may still be dealt to the context.
  asio::executor_work_guard<asio::io_context::executor_type> own_context_busy =
      asio::make_work_guard(own_context);
  std::shared_ptr<UsbIpService> service;
  std::uint16_t port = 0;
  asio::strand<asio::io_context::executor_type> listener_strand = asio::make_strand(io);
  asio::cancellation_signal stop_accepting;
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t workers_done = 0;        // guarded by mutex
  std::array<std::thread, 3> workers;  // the first runs own_context, the others io
};

Bytes list(UsbIpTestClient& client) {
  must(client.send(devlist_request()), "send OP_REQ_DEVLIST");
  return must(client.read_devlist_reply(), "read OP_REP_DEVLIST");
}

Bytes import(UsbIpTestClient& client, const Bytes& busid) {
  must(client.send(import_request(busid)), "send OP_REQ_IMPORT");
  return must(client.read_import_reply(), "read OP_REP_IMPORT");
}

Bytes import(UsbIpTestClient& client) {
  return import(client, text_bytes("0-0-0"));
}

SubmitReply submit(UsbIpTestClient& client, const Bytes& request) {
  must(client.send(request), "send USBIP_CMD_SUBMIT");
  return must(client.read_submit_reply(), "read USBIP_RET_SUBMIT");
}

// Asks for the product name: a reply twice the size of the request, so replies back up first.
// (Re-imports would have larger replies, but each gives the device back for an instant.)
const Bytes flood_request =
    submit_request(9, direction_in, 0, 255, setup_bytes(0x80, 6, 0x0303, 0x0409, 255));

// ---------------------------------------------------------------------------------------------
// Sessions: two clients, A and B, each step one request and its reply, or one way to end.

enum class Act { list, import, send, flood, close, reset, ended_by_server, given_back };

struct Step {
  Act act;
  std::size_t client = 0;  // 0 is A, 1 is B
  Bytes bytes{};           // the expected reply of list and import; what send sends
};

constexpr std::size_t A = 0;
constexpr std::size_t B = 1;

Step list_gives(std::size_t client, Bytes reply) {
  return {Act::list, client, std::move(reply)};
}
Step import_gives(std::size_t client, Bytes reply) {
  return {Act::import, client, std::move(reply)};
}
Step sends(std::size_t client, Bytes bytes) {
  return {Act::send, client, std::move(bytes)};
}
Step floods(std::size_t client) {
  return {Act::flood, client};
}
Step closes(std::size_t client) {
  return {Act::close, client};
}
Step resets(std::size_t client) {
  return {Act::reset, client};
}
Step is_ended_by_server(std::size_t client) {
  return {Act::ended_by_server, client};
}
Step keyboard_given_back() {
  return {Act::given_back};
}

struct Session {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const Session& session, std::ostream* out) {
  *out << session.name;
}

class SessionTest : public ServiceTest, public ::testing::WithParamInterface<Session> {};

// Every reply must come within a bounded time: a connection that blocks another fails here.
TEST_P(SessionTest, EachReplyIsTheExpectedBytes) {
  std::array<UsbIpTestClient, 2> clients{connect(answer_within, small_socket_buffers),
                                         connect(answer_within, small_socket_buffers)};
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    SCOPED_TRACE(fmt::format("step {} by {}", i + 1, step.client == A ? 'A' : 'B'));
    UsbIpTestClient& client = clients[step.client];
    switch (step.act) {
      case Act::list:
        EXPECT_EQ(hex(list(client)), hex(step.bytes));
        break;
      case Act::import:
        EXPECT_EQ(hex(import(client)), hex(step.bytes));
        break;
      case Act::send:
        ASSERT_TRUE(client.send(step.bytes));
        break;
      case Act::flood:
        ASSERT_GT(client.send_until_full(flood_request, 200ms), 0u);
        break;
      case Act::close:
        client.close();
        break;
      case Act::reset:
        client.reset();
        break;
      case Act::ended_by_server:
        EXPECT_TRUE(client.ended_by_server());
        break;
      case Act::given_back:
        ASSERT_TRUE(keyboard_offered_again());
        break;
    }
  }
}

Bytes first_bytes(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

const Bytes half_an_import = first_bytes(import_request("0-0-0"), 20);

INSTANTIATE_TEST_SUITE_P(
    ConnectionService, SessionTest,
    ::testing::Values(
        Session{
            "ListImportListAgain",
            {list_gives(A, list_with_keyboard), import_gives(A, import_success), list_gives(A, empty_list)}},
        Session{"ImportedDeviceIsNeitherListedNorImportableUntilItsConnectionCloses",
                {import_gives(A, import_success), list_gives(B, empty_list), import_gives(B, import_failure),
                 closes(A), keyboard_given_back(), list_gives(B, list_with_keyboard),
                 import_gives(B, import_success), list_gives(B, empty_list)}},
        Session{"ReimportOnOneConnectionSucceeds",
                {import_gives(A, import_success), import_gives(A, import_success), list_gives(A, empty_list),
                 import_gives(B, import_failure)}},
        Session{"UnknownVersionEndsTheConnectionAndGivesTheDeviceBack",
                {import_gives(A, import_success), sends(A, "0110 8005 00000000"_hex), is_ended_by_server(A),
                 keyboard_given_back(), list_gives(B, list_with_keyboard), import_gives(B, import_success)}},
        Session{"UnknownCommandEndsTheConnectionAndGivesTheDeviceBack",
                {import_gives(A, import_success), sends(A, "0000 0003"_hex), is_ended_by_server(A),
                 keyboard_given_back(), list_gives(B, list_with_keyboard), import_gives(B, import_success)}},
        Session{"ResetGivesTheDeviceBack",
                {import_gives(A, import_success), resets(A), keyboard_given_back(),
                 import_gives(B, import_success)}},
        Session{"ClientStalledInARequestBlocksNobody",
                {sends(A, half_an_import), list_gives(B, list_with_keyboard), import_gives(B, import_success),
                 list_gives(B, empty_list)}},
        Session{"ImportedClientStalledInARequestBlocksNobody",
                {import_gives(A, import_success), sends(A, half_an_import), list_gives(B, empty_list),
                 import_gives(B, import_failure)}},
        // A's replies back up until the service cannot write; B is still answered, and A's reset
        // ends A's connection in the middle of a write, which gives the device back too.
        Session{"ClientThatNeverReadsBlocksNobodyAndItsFailedWriteGivesTheDeviceBack",
                {import_gives(A, import_success), floods(A), list_gives(B, empty_list),
                 import_gives(B, import_failure), resets(A), keyboard_given_back(),
                 import_gives(B, import_success)}}),
    [](const ::testing::TestParamInfo<Session>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Bus ids: the name ends at the first zero byte and must then match exactly.

struct BusIdCase {
  std::string name;
  Bytes busid;
  bool imported;
};

void PrintTo(const BusIdCase& row, std::ostream* out) {
  *out << row.name;
}

class BusIdTest : public ServiceTest, public ::testing::WithParamInterface<BusIdCase> {};

TEST_P(BusIdTest, ImportSucceedsOnlyForTheExactName) {
  UsbIpTestClient client = connect();
  EXPECT_EQ(hex(import(client, GetParam().busid)),
            hex(GetParam().imported ? import_success : import_failure));
  // Either way the connection goes on.
  EXPECT_EQ(hex(list(client)), hex(GetParam().imported ? empty_list : list_with_keyboard));
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionService, BusIdTest,
    ::testing::Values(BusIdCase{"NameThenZeros", text_bytes("0-0-0"), true},
                      BusIdCase{"BytesAfterTheFirstZeroAreIgnored",
                                concat({text_bytes("0-0-0"), zeros(1), text_bytes("xyz")}), true},
                      BusIdCase{"TrailingBlank", text_bytes("0-0-0 "), false},
                      BusIdCase{"NonZeroFillerToTheEnd", concat({text_bytes("0-0-0"), Bytes(27, 'x')}),
                                false},
                      BusIdCase{"Prefix", text_bytes("0-0-"), false},
                      BusIdCase{"AnotherName", text_bytes("0-0-1"), false}, BusIdCase{"Empty", {}, false}),
    [](const ::testing::TestParamInfo<BusIdCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Submitted transfers.

constexpr std::uint32_t keyboard_ep = 1;  // the interrupt IN endpoint 0x81
const SetupBytes no_setup{};
// A failed completion's status: -EPIPE, the host's stall.
constexpr std::int32_t stall = -32;

SetupBytes get_descriptor(std::uint16_t type_and_index, std::uint16_t length, std::uint16_t language = 0) {
  return setup_bytes(0x80, 6, type_and_index, language, length);
}

// bLength, 03, then the text in UTF-16LE (all of the keyboard's texts are ASCII).
Bytes string_descriptor(std::string_view text) {
  Bytes out{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (const char c : text) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

void expect_echo(const SubmitReply& reply, std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep) {
  EXPECT_EQ(reply.command, 3u);
  EXPECT_EQ(reply.seqnum, seqnum);
  EXPECT_EQ(reply.devid, tapwick::testing::default_devid);
  EXPECT_EQ(reply.direction, direction);
  EXPECT_EQ(reply.ep, ep);
  EXPECT_EQ(reply.start_frame, 0u);
  EXPECT_EQ(reply.number_of_packets, 0u);
  EXPECT_EQ(reply.error_count, 0u);
}

// A transfer that cannot be served fails alone: the connection serves the next request.
TEST_F(ServiceTest, SubmitBeforeImportFailsAndTheConnectionGoesOn) {
  LogCapture log;
  UsbIpTestClient client = connect();
  const SubmitReply reply = submit(client, submit_request(7, direction_in, keyboard_ep, 8, no_setup));
  expect_echo(reply, 7, direction_in, keyboard_ep);
  EXPECT_EQ(reply.status, stall);
  EXPECT_EQ(reply.actual_length, 0u);
  EXPECT_EQ(hex(list(client)), hex(list_with_keyboard));
  EXPECT_THAT(log.records(), Contains(AllOf(Field(&CapturedRecord::level, LogLevel::Warn),
                                            Field(&CapturedRecord::target, std::string(service_log_target)),
                                            Field(&CapturedRecord::message, HasSubstr("USBIP_CMD_SUBMIT")))));
}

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
  queue(chord);  // for the one poll among the cases
  std::uint32_t seqnum = 100;
  for (const SubmitCase& row : submit_cases) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    ++seqnum;
    const Bytes out_data(row.direction == direction_out ? row.transfer_buffer_length : 0, 0xAB);
    const SubmitReply reply = submit(client, submit_request(seqnum, row.direction, row.ep,
                                                            row.transfer_buffer_length, row.setup, out_data));
    expect_echo(reply, seqnum, row.direction, row.ep);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.actual_length, row.data.size());
    EXPECT_EQ(hex(reply.data), hex(row.data));
    const CapturedRecord warning{LogLevel::Warn, std::string(service_log_target), row.warning};
    if (row.warning.empty()) {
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
  EXPECT_EQ(hex(must(client.read_exact(48), "read USBIP_RET_UNLINK")),
            hex(concat({"00000004 00000051 00010002 00000001 00000001 00000000"_hex, zeros(24)})));
  EXPECT_THAT(log.records(), Contains(CapturedRecord{LogLevel::Trace, std::string(service_log_target),
                                                     "Got USBIP_CMD_UNLINK for         2a"}));
}

// What a Linux host does once it has attached the keyboard, then its interrupt polls around one
// queued chord.
TEST_F(ServiceTest, HostEnumeratesTheKeyboardAndPollsTheChord) {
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
  const std::vector<Transfer> polls{
      {"press", direction_in, keyboard_ep, 8, no_setup, "04 00 35 00 00 00 00 00"_hex},
      {"filler after the press", direction_in, keyboard_ep, 8, no_setup, zeros(8)},
      {"release", direction_in, keyboard_ep, 8, no_setup, zeros(8)},
      {"filler after the release", direction_in, keyboard_ep, 8, no_setup, zeros(8)},
  };

  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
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
  queue(KeyboardReport{.modifier_bits = 0x04, .key_usages = {0x35, 0, 0, 0, 0, 0}});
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
  for (const std::uint32_t length : {0u, 7u}) {
    SCOPED_TRACE(fmt::format("transfer_buffer_length {}", length));
    const SubmitReply reply =
        submit(client, submit_request(++seqnum, direction_in, keyboard_ep, length, no_setup));
    expect_echo(reply, seqnum, direction_in, keyboard_ep);
    EXPECT_EQ(reply.status, -75);
    EXPECT_EQ(reply.actual_length, 0u);
    EXPECT_TRUE(reply.data.empty());
  }
  const SubmitReply reply = submit(client, submit_request(++seqnum, direction_in, keyboard_ep, 8, no_setup));
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(hex(reply.data), "04 00 35 00 00 00 00 00");
}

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
    EXPECT_EQ(hex(reply.data), "04 00 35 00 00 00 00 00");
    EXPECT_LT(latency, at_once);
    for (int rest = 0; rest < 3; ++rest) EXPECT_EQ(submit(client, poll_request(++seqnum)).data, zeros(8));
  }
}

struct SpeakCase {
  std::string name;
  bool with_the_poll;  // the request arrives together with the poll, or while it is held
  Bytes request;       // seqnum 100
  std::size_t reply_size;
};

void PrintTo(const SpeakCase& row, std::ostream* out) {
  *out << row.name;
}

class HostSpeaksTest : public ServiceTest, public ::testing::WithParamInterface<SpeakCase> {};

// The held poll is completed empty first, then the request is answered as always; so on each of
// several holds in a row.
TEST_P(HostSpeaksTest, NextRequestEndsEveryHoldAtOnce) {
  const SpeakCase& row = GetParam();
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  for (std::uint32_t seqnum = 1; seqnum <= 3; ++seqnum) {
    SCOPED_TRACE(fmt::format("hold {}", seqnum));
    auto sent = Clock::now();
    if (row.with_the_poll) {
      must(client.send(concat({poll_request(seqnum), row.request})), "send the poll and the request");
    } else {
      must(client.send(poll_request(seqnum)), "send the poll");
      ASSERT_TRUE(silent_for(client, seqnum == 1 ? poll_settles : held_quietly));
      sent = Clock::now();
      must(client.send(row.request), "send the request");
    }
    expect_empty_completion(must(client.read_submit_reply(), "read the completion"), seqnum);
    EXPECT_LT(Clock::now() - sent, at_once);
    const Bytes answer = must(client.read_exact(row.reply_size), "read the request's reply");
    EXPECT_EQ(hex(Bytes(answer.begin() + 4, answer.begin() + 8)), "00 00 00 64");  // its seqnum
  }
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionService, HostSpeaksTest,
    ::testing::Values(SpeakCase{"UnlinkWhileThePollIsHeld", false, unlink_request(100, 1), 48},
                      SpeakCase{"UnlinkSentWithThePoll", true, unlink_request(100, 1), 48},
                      SpeakCase{"ControlRequestWhileThePollIsHeld", false,
                                submit_request(100, direction_in, 0, 2, setup_bytes(0x80, 0, 0, 0, 2)), 50}),
    [](const ::testing::TestParamInfo<SpeakCase>& info) { return info.param.name; });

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

// A host polls again the moment each completion comes back while the program's key loop types
// every five seconds: the chords' reports and fillers are all it gets, never an empty completion.
TEST_F(ServiceTest, HostPollingInLockstepGetsTheChordsAndNothingElse) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  // The key loop on a thread of its own, as on the program's main thread; it runs two cycles, at
  // once and five seconds later.
  asio::io_context main_context;
  asio::co_spawn(main_context, tapwick::run_key_loop(keyboard, input, chord), asio::detached);
  std::thread key_loop([&] { main_context.run_for(6s); });

  client.set_timeout(7s);
  std::vector<std::string> completions;
  for (std::uint32_t seqnum = 1; completions.size() < 8; ++seqnum) {
    const SubmitReply reply = submit(client, poll_request(seqnum));
    ASSERT_EQ(reply.status, 0);
    completions.push_back(hex(reply.data));
  }
  key_loop.join();
  const std::string press = "04 00 35 00 00 00 00 00";
  const std::string zeros = "00 00 00 00 00 00 00 00";
  EXPECT_EQ(completions, (std::vector<std::string>{press, zeros, zeros, zeros, press, zeros, zeros, zeros}));
}

// ---------------------------------------------------------------------------------------------
// Many clients at once.

// Each client sends all its requests before reading any reply, so the replies show both that
// every connection is served and that each gets its replies in the order of its own requests.
TEST_F(ServiceTest, TwentyClientsAtOnceEachGetTheirRepliesInOrder) {
  constexpr std::size_t client_count = 20;
  const auto requests_of = [](std::uint32_t base) {
    return concat({devlist_request(), unlink_request(base + 1, 0x2A),
                   submit_request(base + 2, direction_in, keyboard_ep, 8, no_setup),
                   unlink_request(base + 3, 0x2A), devlist_request()});
  };
  const auto replies_of = [](std::uint32_t base) {
    const auto unlink_reply = [](std::uint32_t seqnum) {
      return concat({"00000004"_hex, be32(seqnum), "00010002 00000001 00000001 00000000"_hex, zeros(24)});
    };
    const Bytes failed_poll = concat({"00000003"_hex, be32(base + 2), "00010002 00000001 00000001"_hex,
                                      "FFFFFFE0 00000000 00000000 00000000 00000000"_hex, zeros(8)});
    return concat({list_with_keyboard, unlink_reply(base + 1), failed_poll, unlink_reply(base + 3),
                   list_with_keyboard});
  };
  const std::size_t reply_size = replies_of(0).size();

  std::latch all_connected(client_count);
  std::vector<std::string> received(client_count);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < client_count; ++i) {
    threads.emplace_back([&, i] {
      bool arrived = false;
      try {
        UsbIpTestClient client = connect();
        arrived = true;
        all_connected.arrive_and_wait();
        must(client.send(requests_of(static_cast<std::uint32_t>(i * 0x100))), "send");
        received[i] = hex(must(client.read_exact(reply_size), "read"));
      } catch (const std::exception& error) {
        if (!arrived) all_connected.count_down();
        received[i] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < client_count; ++i) {
    SCOPED_TRACE(fmt::format("client {}", i));
    EXPECT_EQ(received[i], hex(replies_of(static_cast<std::uint32_t>(i * 0x100))));
  }
}

// ---------------------------------------------------------------------------------------------
// The lines a connection leaves in the log, from its start to its end.

struct LifecycleCase {
  std::string name;
  std::function<void(UsbIpTestClient&)> session;
  // The service's Info and Warn lines after "Got connection from ...".
  std::vector<Matcher<std::string>> lines;
};

void PrintTo(const LifecycleCase& row, std::ostream* out) {
  *out << row.name;
}

class LifecycleLogTest : public ServiceTest, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(LifecycleLogTest, ConnectionLogsItsStartAndEnd) {
  LogCapture log;
  UsbIpTestClient client = connect(UsbIpTestClient::default_timeout, small_socket_buffers);
  const std::uint16_t client_port = client.local_port();
  GetParam().session(client);
  const auto lines = [&] {
    std::vector<std::string> found;
    for (const CapturedRecord& record : log.records()) {
      if (record.target == service_log_target && record.level <= LogLevel::Info) {
        found.push_back(
            fmt::format("{} {}", record.level == LogLevel::Info ? "INFO" : "WARN", record.message));
      }
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] {
    return !lines().empty() && lines().back().starts_with("INFO Handler ended with");
  })) << ::testing::PrintToString(lines());
  std::vector<Matcher<std::string>> expected{
      fmt::format("INFO Got connection from Ok(127.0.0.1:{})", client_port)};
  expected.insert(expected.end(), GetParam().lines.begin(), GetParam().lines.end());
  EXPECT_THAT(lines(), ::testing::ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionService, LifecycleLogTest,
    ::testing::Values(
        LifecycleCase{"ListThenClose",
                      [](UsbIpTestClient& client) {
                        list(client);
                        client.close();
                      },
                      {"INFO Remote closed the connection", "INFO Handler ended with Ok(())"}},
        LifecycleCase{"CloseWithoutARequest",
                      [](UsbIpTestClient& client) { client.close(); },
                      {"INFO Remote closed the connection", "INFO Handler ended with Ok(())"}},
        LifecycleCase{
            "UnknownCommand",
            [](UsbIpTestClient& client) { ASSERT_TRUE(client.send("0000 0003"_hex)); },
            {R"(INFO Handler ended with Err(IoError { kind: other, message: "Unknown command: 0x03" }))"}},
        LifecycleCase{
            "UnknownVersion",
            [](UsbIpTestClient& client) { ASSERT_TRUE(client.send("0110 8005 00000000"_hex)); },
            {R"(INFO Handler ended with Err(IoError { kind: other, message: "Unknown version: 0x110" }))"}},
        LifecycleCase{"ResetWhileWaitingForARequest",
                      [](UsbIpTestClient& client) {
                        import(client);
                        client.reset();
                      },
                      {StartsWith("INFO Handler ended with Err(IoError { kind: os error, code: 104, ")}}),
    [](const ::testing::TestParamInfo<LifecycleCase>& info) { return info.param.name; });

// The reset reaches the service while it waits to write a reply the client never read: the
// request was read, its reply never sent, and the connection ends with the write's error.
TEST_F(ServiceTest, ResetDuringAWriteEndsTheConnectionWithTheWriteError) {
  LogCapture log;
  UsbIpTestClient client = connect(UsbIpTestClient::default_timeout, small_socket_buffers);
  ASSERT_EQ(hex(import(client)), hex(import_success));
  ASSERT_GT(client.send_until_full(flood_request, 200ms), 0u);
  client.reset();
  ASSERT_TRUE(keyboard_offered_again());
  std::vector<CapturedRecord> records;
  ASSERT_TRUE(eventually([&] {
    records = log.records();
    return std::ranges::any_of(records, [](const CapturedRecord& record) {
      return record.message.starts_with("Handler ended with");
    });
  }));
  const auto count = [&](auto... prefixes) {
    return std::ranges::count_if(records, [&](const CapturedRecord& record) {
      return record.target == service_log_target && (record.message.starts_with(prefixes) || ...);
    });
  };
  EXPECT_EQ(count("Handler ended with Err(IoError { kind: os error, "), 1);
  EXPECT_EQ(count("Got OP_REQ_", "Got USBIP_CMD_"), count("Sent ") + 1);
}

// ---------------------------------------------------------------------------------------------
// Accepted sockets.

// The server's end of a client's connection, found among the test process's own descriptors.
int server_end_of(std::uint16_t service_port, std::uint16_t client_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == service_port && ntohs(peer.sin_port) == client_port) return fd;
  }
  return -1;
}

// Replies are small and leave at once; a vanished host is noticed within a minute.
TEST_F(ServiceTest, AcceptedSocketsSendAtOnceAndProbeTheirPeer) {
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(list(client)), hex(list_with_keyboard));
  const int fd = server_end_of(port, client.local_port());
  ASSERT_GE(fd, 0);
  struct Case {
    std::string name;
    int level;
    int option;
    int value;
  };
  for (const Case& row : std::vector<Case>{{"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
                                           {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
                                           {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
                                           {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 5},
                                           {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
                                           {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 30'000}}) {
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(fd, row.level, row.option, &value, &size), 0) << row.name;
    EXPECT_EQ(value, row.value) << row.name;
  }
}

// Answers every control request to the interface and notes which thread it ran on.
class ThreadNotingHandler final : public InterfaceHandler {
 public:
  [[nodiscard]] Bytes class_descriptor() const override { return {}; }
  [[nodiscard]] std::expected<Bytes, std::string> handle_transfer(const VirtualInterface&,
                                                                  const EndpointDescription&, std::uint32_t,
                                                                  const SetupPacket&,
                                                                  std::span<const std::uint8_t>) override {
    threads.push_back(std::this_thread::get_id());
    return Bytes{};
  }
  std::vector<std::thread::id> threads;  // guarded by the handler's lock
};

using LockedNotingHandler = LockedHandler<ThreadNotingHandler, InterfaceHandler>;

class DealingTest : public ServiceTest {
 protected:
  DealingTest() : DealingTest(std::make_shared<LockedNotingHandler>()) {}
  explicit DealingTest(std::shared_ptr<LockedNotingHandler> handler)
      : ServiceTest(default_idle_timeout, handler), noting(std::move(handler)) {}

  std::shared_ptr<LockedNotingHandler> noting;
};

// Connections are dealt in turn: the first to the context of its own, the next to the pool.
TEST_F(DealingTest, ConnectionsTakeTheExecutorsInTurn) {
  const Bytes to_interface = submit_request(1, direction_in, 0, 0, setup_bytes(0x81, 6, 0x2200, 0, 0));
  for (int i = 0; i < 2; ++i) {
    UsbIpTestClient client = connect();
    ASSERT_EQ(hex(import(client)), hex(import_success));
    EXPECT_EQ(submit(client, to_interface).status, 0);
    client.close();
    ASSERT_TRUE(keyboard_offered_again());
  }
  const std::vector<std::thread::id> threads = noting->lock().value()->threads;
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], workers[0].get_id());
  EXPECT_NE(threads[1], workers[0].get_id());
}

// ---------------------------------------------------------------------------------------------
// Binding.

// A port in use is tried again as told, with an info line each time: the listener binds once the
// port is free, or gives up with the bind's error after the last attempt.
TEST(BindRetryTest, APortInUseIsTriedAgainUntilFreeOrTheAttemptsRunOut) {
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "freed after 100 ms" : "never freed");
    LogCapture log;
    asio::io_context io;
    // Bound without SO_REUSEADDR and not listening: the port is in use, and connecting to it
    // reaches nobody until the service has it.
    asio::ip::tcp::acceptor squatter(io);
    squatter.open(asio::ip::tcp::v4());
    squatter.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    const asio::ip::tcp::endpoint address = squatter.local_endpoint();
    std::vector<VirtualDevice> devices;
    devices.push_back(program_keyboard(std::make_shared<LockedKeyboard>()));
    const BindRetry retry{.attempts = freed ? 50 : 3, .interval = 20ms};
    std::optional<std::error_code> ended;
    asio::co_spawn(io, serve(UsbIpService::with_devices(std::move(devices)).value(), address, {}, retry),
                   [&](const std::exception_ptr&, std::error_code error) { ended = error; });
    asio::steady_timer free_port(io, 100ms);
    if (freed) free_port.async_wait([&](std::error_code) { squatter.close(); });
    std::thread runner([&] { io.run(); });
    if (freed) {
      std::optional<UsbIpTestClient> client;
      EXPECT_TRUE(eventually([&] {
        auto connected = UsbIpTestClient::connect(address.port());
        if (connected) client.emplace(std::move(*connected));
        return client.has_value();
      }));
      if (client) {
        EXPECT_NO_THROW(EXPECT_EQ(hex(list(*client)), hex(list_with_keyboard)));
      }
      io.stop();
    }
    runner.join();  // without a listener the context runs out of work
    // The bind's error, when the attempts ran out; nothing while the listener serves.
    EXPECT_EQ(ended, freed ? std::nullopt : std::optional(std::error_code(asio::error::address_in_use)));
    EXPECT_THAT(log.records(),
                Contains(CapturedRecord{LogLevel::Info, std::string(service_log_target),
                                        fmt::format("Port {} is in use: trying again in 0.02 s (1 of {})",
                                                    address.port(), retry.attempts)}));
    const auto retries = std::ranges::count_if(
        log.records(), [](const CapturedRecord& record) { return record.message.starts_with("Port "); });
    EXPECT_EQ(retries < retry.attempts, freed) << retries;
  }
}

// ---------------------------------------------------------------------------------------------
// Idle connections.

// How often the test process's threads have given up the processor to wait, all threads together.
// A timer re-armed at a time already past wakes its thread thousands of times a second, however
// little processor time a busy machine lets it burn meanwhile.
long process_wakeups() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

class IdleCloseTest : public ServiceTest {
 protected:
  static constexpr std::chrono::milliseconds idle_timeout{500};
  IdleCloseTest() : ServiceTest(idle_timeout) {}
};

// A connection that holds no device and completes no request is closed once the idle time is up,
// whether its client sent nothing or stopped in the middle of a request.
TEST_F(IdleCloseTest, SilentConnectionsWithoutADeviceAreClosed) {
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  UsbIpTestClient silent = connect();
  UsbIpTestClient stalled = connect();
  ASSERT_TRUE(stalled.send(half_an_import));
  EXPECT_TRUE(silent.ended_by_server());
  EXPECT_TRUE(stalled.ended_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - start, idle_timeout);
  const CapturedRecord ended{
      LogLevel::Info, std::string(service_log_target),
      R"(Handler ended with Err(IoError { kind: timed out, message: "no request completed within 0.5 s" }))"};
  EXPECT_TRUE(eventually([&] { return std::ranges::count(log.records(), ended) == 2; }))
      << ::testing::PrintToString(log.records());
}

// The idle time counts from the last completed request, and a connection that holds the keyboard
// is its host's to end, however long it stays silent.
TEST_F(IdleCloseTest, BusyConnectionsAndConnectionsHoldingADeviceStayOpen) {
  UsbIpTestClient busy = connect();
  UsbIpTestClient holder = connect();
  ASSERT_EQ(hex(import(holder)), hex(import_success));
  const auto start = std::chrono::steady_clock::now();
  const long wakeups_at_start = process_wakeups();
  while (std::chrono::steady_clock::now() < start + 3 * idle_timeout) {
    ASSERT_EQ(hex(list(busy)), hex(empty_list));
    std::this_thread::sleep_for(idle_timeout / 5);
  }
  // The holder's watch waits out whole periods past its deadline, instead of spinning a worker:
  // the busy client's fifteen round trips wake a few threads each (about 50 in all), a spinning
  // watch thousands of times.
  EXPECT_LT(process_wakeups() - wakeups_at_start, 400);
  const SubmitReply reply =
      submit(holder, submit_request(1, direction_in, 0, 2, setup_bytes(0x80, 0, 0, 0, 2)));
  EXPECT_EQ(reply.status, 0u);
  EXPECT_EQ(hex(import(busy)), hex(import_failure));
}

// ---------------------------------------------------------------------------------------------
// Exceptions.

// Fails by throwing, as a fault inside the program would.
class ThrowingHandler final : public InterfaceHandler {
 public:
  [[nodiscard]] Bytes class_descriptor() const override { return {}; }
  [[nodiscard]] std::expected<Bytes, std::string> handle_transfer(const VirtualInterface&,
                                                                  const EndpointDescription&, std::uint32_t,
                                                                  const SetupPacket&,
                                                                  std::span<const std::uint8_t>) override {
    throw std::runtime_error("handler failed on purpose");
  }
};

class ThrowingHandlerTest : public ServiceTest {
 protected:
  ThrowingHandlerTest()
      : ServiceTest(default_idle_timeout, LockedHandler<InterfaceHandler>::make<ThrowingHandler>()) {}
};

// The exception ends its own connection like an error: it is logged as that connection's end, the
// device is offered again, and the service goes on.
TEST_F(ThrowingHandlerTest, AnExceptionEndsItsConnectionAndTheDeviceIsGivenBack) {
  LogCapture log;
  UsbIpTestClient client = connect();
  ASSERT_EQ(hex(import(client)), hex(import_success));
  ASSERT_TRUE(client.send(submit_request(1, direction_in, keyboard_ep, 8, no_setup)));
  EXPECT_TRUE(client.ended_by_server());
  ASSERT_TRUE(keyboard_offered_again());
  const CapturedRecord ended{LogLevel::Info, std::string(service_log_target),
                             R"(Handler ended with Err(IoError { kind: other, )"
                             R"(message: "unexpected exception: handler failed on purpose" }))"};
  EXPECT_TRUE(eventually([&] { return std::ranges::count(log.records(), ended) == 1; }))
      << ::testing::PrintToString(log.records());
  UsbIpTestClient next = connect();
  EXPECT_EQ(hex(import(next)), hex(import_success));
}

// A client's end made and used with bare system calls, which ask for no memory.
int bare_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

// A connection whose start runs out of memory is closed with a warning, and the listener waits
// before it accepts the next: memory does not come back at once, and a listener that retried at
// once would spin and flood the log for as long as it stayed short.
TEST(ListenerTest, ConnectionThatCannotStartIsDroppedWithAWarningAndTheListenerPauses) {
  constexpr auto listener_pause = 100ms;
  LogCapture log;
  // One thread runs the listener and its connections, so that what asks for memory comes in a
  // fixed order.
  asio::io_context io(1);
  std::vector<VirtualDevice> devices;
  devices.push_back(program_keyboard(std::make_shared<LockedKeyboard>()));
  auto acceptor = bind_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}).value();
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io, accept_connections(UsbIpService::with_devices(std::move(devices)).value(), std::move(acceptor)),
      asio::detached);
  std::thread runner([&] { io.run(); });
  // A connection served and closed first leaves what the next can reuse (the socket's
  // registration, the handlers' memory): the first memory the next asks for is then its start's.
  {
    auto client = UsbIpTestClient::connect(port);
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(hex(list(*client)), hex(list_with_keyboard));
  }
  EXPECT_TRUE(eventually([&] {
    return std::ranges::any_of(log.records(), [](const CapturedRecord& record) {
      return record.message.starts_with("Handler ended with");
    });
  }));
  const Bytes request = devlist_request();
  Bytes reply(list_with_keyboard.size());
  // The connection's last steps after its last line ask for memory too: they are over once
  // nothing has asked for any for a while.
  for (long before = -1, now = tapwick::testing::allocation_count(); now != before;
       now = tapwick::testing::allocation_count()) {
    before = now;
    std::this_thread::sleep_for(50ms);
  }

  // From here to the disarming, the test's thread asks for no memory.
  const auto armed = Clock::now();
  tapwick::testing::fail_allocation_after(0);
  const int dropped = bare_connect(port);
  const int next = bare_connect(port);
  const ssize_t sent = ::send(next, request.data(), request.size(), 0);
  std::uint8_t byte = 0;
  const ssize_t dropped_read = ::recv(dropped, &byte, 1, 0);
  const ssize_t received = ::recv(next, reply.data(), reply.size(), MSG_WAITALL);
  const auto answered = Clock::now() - armed;
  const bool failed = tapwick::testing::stop_failing_allocations();
  ::close(dropped);
  ::close(next);
  io.stop();
  runner.join();

  ASSERT_TRUE(failed) << "no allocation was made to fail";
  EXPECT_EQ(dropped_read, 0) << "the connection that could not start was not closed";
  ASSERT_EQ(sent, static_cast<ssize_t>(request.size()));
  ASSERT_EQ(received, static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(hex(reply), hex(list_with_keyboard));
  EXPECT_GE(answered, listener_pause);
  const auto warned = [](const CapturedRecord& record) {
    return record.level == LogLevel::Warn &&
           record.message ==
               R"(Got error IoError { kind: other, message: "unexpected exception: std::bad_alloc" })";
  };
  EXPECT_EQ(std::ranges::count_if(log.records(), warned), 1);
}

}  // namespace
}  // namespace device_service::testing
