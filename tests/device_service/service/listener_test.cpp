// The listener: binding, retrying, what accepted sockets are given, and connections that cannot
// start.

#include <arpa/inet.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/allocation_counter.hpp"
#include "support/service_fixture.hpp"

namespace device_service::testing {
namespace {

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
class ThreadNotingHandler final : public TransferOnlyHandler {
 public:
  [[nodiscard]] HandlerAnswer handle_transfer(const VirtualInterface&, const EndpointDescription&,
                                              std::uint32_t, const SetupPacket&,
                                              std::span<const std::uint8_t>) override {
    threads.push_back(std::this_thread::get_id());
    return Bytes{};
  }
  std::vector<std::thread::id> threads;  // guarded by the handler's lock
};

using LockedNotingHandler = LockedHandler<ThreadNotingHandler, InterfaceHandler>;

// The test's thread sends from one processor at a time, so its connections arrive there.
class PinnedThread {
 public:
  explicit PinnedThread(int processor) {
    ::sched_getaffinity(0, sizeof original_, &original_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedThread() { ::sched_setaffinity(0, sizeof original_, &original_); }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;
  [[nodiscard]] bool pinned() const { return pinned_; }

 private:
  cpu_set_t original_{};
  bool pinned_ = false;
};

// Two processors the test may run on, of different parity, so that with two workers each has a
// turn of its own; none when the process may run on one only.
std::optional<std::pair<int, int>> processors_of_both_parities() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::optional<int> even, odd;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    std::optional<int>& first = cpu % 2 == 0 ? even : odd;
    if (!first) first = cpu;
  }
  if (!even || !odd) return std::nullopt;
  return std::pair(*even, *odd);
}

class DealingTest : public ServiceTest {
 protected:
  DealingTest() : DealingTest(std::make_shared<LockedNotingHandler>()) {}
  explicit DealingTest(std::shared_ptr<LockedNotingHandler> handler)
      : ServiceTest(default_idle_timeout, handler), noting(std::move(handler)) {}

  // Imports the keyboard from the given processor, sends it one transfer, and gives it back.
  void transfer_from(int processor) {
    const PinnedThread pinned(processor);
    ASSERT_TRUE(pinned.pinned());
    const Bytes to_interface = submit_request(1, direction_in, 0, 0, setup_bytes(0x81, 6, 0x2200, 0, 0));
    UsbIpTestClient client = connect();
    ASSERT_EQ(hex(import(client)), hex(import_success));
    EXPECT_EQ(submit(client, to_interface).status, 0);
    client.close();
    ASSERT_TRUE(keyboard_offered_again());
  }

  std::vector<std::thread::id> transfer_threads() { return noting->lock().value()->threads; }

  std::shared_ptr<LockedNotingHandler> noting;
};

// From one processor the connections take both executors in turn, the context of its own first;
// each is served where it was dealt, whichever context accepted it.
TEST_F(DealingTest, ConnectionsFromOneProcessorTakeTheExecutorsInTurn) {
  const auto processors = processors_of_both_parities();
  const int processor = processors ? processors->first : sched_getcpu();
  transfer_from(processor);
  transfer_from(processor);
  transfer_from(processor);
  const std::vector<std::thread::id> threads = transfer_threads();
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0], workers[0].get_id());
  EXPECT_NE(threads[1], workers[0].get_id());
  EXPECT_EQ(threads[2], workers[0].get_id());
}

// Connections from two processors are dealt by each one's own turn: both firsts go to the context
// of its own, where taking turns regardless would send the second to the pool.
TEST_F(DealingTest, ConnectionsAreDealtByTheProcessorTheyArriveOn) {
  const auto processors = processors_of_both_parities();
  if (!processors) GTEST_SKIP() << "needs two processors of different parity";
  transfer_from(processors->first);
  transfer_from(processors->second);
  const std::vector<std::thread::id> threads = transfer_threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], workers[0].get_id());
  EXPECT_EQ(threads[1], workers[0].get_id());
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
// Connections that cannot start.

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
  const auto armed = std::chrono::steady_clock::now();
  tapwick::testing::fail_allocation_after(0);
  const int dropped = bare_connect(port);
  const int next = bare_connect(port);
  const ssize_t sent = ::send(next, request.data(), request.size(), 0);
  std::uint8_t byte = 0;
  const ssize_t dropped_read = ::recv(dropped, &byte, 1, 0);
  const ssize_t received = ::recv(next, reply.data(), reply.size(), MSG_WAITALL);
  const auto answered = std::chrono::steady_clock::now() - armed;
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
