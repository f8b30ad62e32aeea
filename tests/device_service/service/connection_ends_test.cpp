// How connections end, and the lines they leave in the log.

#include "support/service_fixture.hpp"

namespace device_service::testing {
namespace {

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
class ThrowingHandler final : public TransferOnlyHandler {
 public:
  [[nodiscard]] HandlerAnswer handle_transfer(const VirtualInterface&, const EndpointDescription&,
                                              std::uint32_t, const SetupPacket&,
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

}  // namespace
}  // namespace device_service::testing
