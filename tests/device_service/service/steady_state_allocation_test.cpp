// A connection's steady state allocates nothing: the requests a host repeats all day are read,
// answered and written from memory the connection already holds.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "console_log/log.hpp"
#include "device_service/device/locked_handler.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "device_service/service/listener.hpp"
#include "support/allocation_counter.hpp"
#include "support/usbip_test_client.hpp"

namespace device_service::testing {
namespace {

using ::tapwick::testing::Bytes;

// A client of plain system calls and fixed buffers: it allocates nothing while it is counted.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int on = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(socket_); }

  // Sends the request, and `then` a moment later if given, and reads a reply of the expected size;
  // false on any shortfall.
  bool ask(const Bytes& request, std::size_t reply_size, const Bytes& then) {
    if (!connected_ || !send_all(request)) return false;
    if (!then.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!send_all(then)) return false;
    }
    std::size_t got = 0;
    while (got < reply_size) {
      const ssize_t count =
          ::recv(socket_, reply_.data() + got, std::min(reply_size - got, reply_.size() - got), 0);
      if (count <= 0) return false;
      got += std::size_t(count);
    }
    return true;
  }

 private:
  bool send_all(const Bytes& bytes) {
    return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }

  int socket_;
  bool connected_ = false;
  std::array<std::uint8_t, 512> reply_{};
};

// The program's keyboard served by one thread on a context of its own, as in the program.
class SteadyStateTest : public ::testing::Test {
 protected:
  explicit SteadyStateTest(std::optional<HostAllowList> hosts = std::nullopt) {
    std::vector<VirtualDevice> devices;
    devices.push_back(build_keyboard_device(keyboard).value());
    auto service = UsbIpService::with_devices(std::move(devices), nullptr, std::move(hosts)).value();
    auto acceptor = bind_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}).value();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_connections(service, std::move(acceptor)), asio::detached);
    server = std::thread([this] { io.run(); });
  }
  ~SteadyStateTest() override {
    io.stop();
    server.join();
    console_log::log_max_level.store(previous_level);
  }

  console_log::LevelLimit previous_level = console_log::log_max_level.exchange(console_log::LevelLimit::Warn);
  SharedInterfaceHandler keyboard = LockedHandler<InterfaceHandler>::make<KeyboardInterfaceHandler>();
  asio::io_context io{1};
  std::uint16_t port = 0;
  std::thread server;
};

struct SteadyCase {
  std::string name;
  bool imported;  // the connection imports the keyboard first
  Bytes request;
  std::size_t reply_size;  // of all the replies
  Bytes then = {};         // sent a moment after the request
  std::optional<std::string> hosts = {};  // who may list and import the keyboard; unset, all
};

// Names the case in test names and messages, in place of its bytes.
void PrintTo(const SteadyCase& row, std::ostream* out) {
  *out << row.name;
}

std::optional<HostAllowList> hosts_of(const SteadyCase& row) {
  if (!row.hosts) return std::nullopt;
  const std::vector<std::string> served{"0-0-0"};
  return HostAllowList::parse(*row.hosts, served).value();
}

class SteadyStateAllocationTest : public SteadyStateTest, public ::testing::WithParamInterface<SteadyCase> {
 protected:
  SteadyStateAllocationTest() : SteadyStateTest(hosts_of(GetParam())) {}
};

TEST_P(SteadyStateAllocationTest, RepeatedRequestAllocatesNothing) {
  RawClient client(port);
  if (GetParam().imported) {
    ASSERT_TRUE(client.ask(tapwick::testing::import_request("0-0-0"), 320, {}));
  }
  // The first requests warm what a connection and its thread keep for reuse.
  const SteadyCase& row = GetParam();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.ask(row.request, row.reply_size, row.then));
  const long before = tapwick::testing::allocation_count();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.ask(row.request, row.reply_size, row.then));
  EXPECT_EQ(tapwick::testing::allocation_count() - before, 0);
}

const tapwick::testing::SetupBytes no_setup{};

INSTANTIATE_TEST_SUITE_P(
    ConnectionService, SteadyStateAllocationTest,
    ::testing::Values(
        // Nothing is typed, so every poll is held until the host's unlink ends it empty.
        SteadyCase{"HeldPollEndedByTheHost", true, tapwick::testing::submit_request(7, 1, 1, 8, no_setup),
                   48 + 48, tapwick::testing::unlink_request(8, 7)},
        SteadyCase{"Unlink", true, tapwick::testing::unlink_request(8, 7), 48},
        SteadyCase{"DeviceList", false, tapwick::testing::devlist_request(), 12 + 312 + 4},
        // The client connects from 127.0.0.1.
        SteadyCase{"DeviceListOfAHostInTheHostList", false, tapwick::testing::devlist_request(), 12 + 312 + 4, {},
                   "127.0.0.1"},
        SteadyCase{"DeviceListOfAHostOutsideTheHostList", false, tapwick::testing::devlist_request(), 12, {},
                   "127.0.0.2"}),
    [](const ::testing::TestParamInfo<SteadyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace device_service::testing
