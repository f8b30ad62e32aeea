// A connection that has listed a lab of keyboards keeps no copy of the long list: idle clients
// that each listed once cost what any idle client costs.

#include <gtest/gtest.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "console_log/log.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "device_service/service/listener.hpp"
#include "support/usbip_test_client.hpp"

namespace device_service::testing {
namespace {

constexpr std::size_t keyboards = 1024;
constexpr std::size_t list_size = 12 + keyboards * 316;

// What malloc has handed out and not been given back, from its arenas and its own mappings.
std::size_t bytes_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(LongListMemoryTest, ConnectionsThatListedManyKeyboardsKeepNoCopyOfTheList) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not hand memory back to malloc's figures";
#endif
  const auto previous_level = console_log::log_max_level.exchange(console_log::LevelLimit::Warn);
  std::vector<VirtualDevice> devices;
  for (std::uint32_t index = 0; index < keyboards; ++index) {
    devices.push_back(build_keyboard_device(std::make_shared<LockedKeyboard>(), index).value());
  }
  auto service = UsbIpService::with_devices(std::move(devices)).value();
  asio::io_context io{1};
  auto acceptor = bind_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}).value();
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_connections(service, std::move(acceptor)), asio::detached);
  std::thread server([&] { io.run(); });

  // The first list warms what the server keeps whoever lists: its thread's and the service's.
  std::vector<tapwick::testing::UsbIpTestClient> clients;
  const auto list_once = [&] {
    auto client = tapwick::testing::UsbIpTestClient::connect(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(tapwick::testing::devlist_request()));
    ASSERT_EQ(client->read_devlist_reply().value_or(tapwick::testing::Bytes{}).size(), list_size);
    clients.push_back(std::move(*client));
  };
  list_once();
  const auto before = static_cast<long>(bytes_in_use());
  constexpr long listers = 40;
  for (long i = 0; i < listers; ++i) list_once();
  // A reply read whole has been written; what the server does after the write takes a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long grown = static_cast<long>(bytes_in_use()) - before;
  io.stop();
  server.join();
  console_log::log_max_level.store(previous_level);

  // Each list is over 300 KiB; an idle connection costs a few.
  EXPECT_LT(grown, listers * 32 * 1024) << grown / listers << " bytes kept by each connection";
}

}  // namespace
}  // namespace device_service::testing
