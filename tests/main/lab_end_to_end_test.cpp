// A lab of keyboards end to end: the program serving several keyboards, a host for each, and
// typists typing into them by name at the same time.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client_wire/layout.hpp"
#include "client_wire/reply_fields.hpp"
#include "keys/us_layout.hpp"
#include "support/child_process.hpp"
#include "support/chord.hpp"
#include "support/needs_root.hpp"
#include "support/usbip_test_client.hpp"
#include "main/typing_program_test.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;

// The bus ids a device list of one-interface devices names, in its order.
std::vector<std::string> listed_bus_ids(const testing::Bytes& reply) {
  using namespace client_wire;
  constexpr std::size_t listed_size = device_record_size + interface_record_size;
  std::vector<std::string> bus_ids;
  for (std::size_t at = devlist_header_size; at + listed_size <= reply.size(); at += listed_size) {
    bus_ids.emplace_back(record_bus_id(std::span(reply).subspan(at)));
  }
  return bus_ids;
}

class LabEndToEndTest : public testing::TypingProgramTest {
 protected:
  // The device list a client from that address gets, once the program listens.
  static std::optional<std::vector<std::string>> device_list(const std::string& from = "127.0.0.1") {
    for (const auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      auto client = testing::UsbIpTestClient::connect_from(from, usbip_port);
      if (!client) continue;
      if (!client->send(testing::devlist_request())) return std::nullopt;
      const auto reply = client->read_devlist_reply();
      if (!reply) return std::nullopt;
      return listed_bus_ids(*reply);
    }
    return std::nullopt;
  }

  // A host from that address that has imported the keyboard of that bus id; none if the import
  // was refused.
  static std::optional<testing::UsbIpTestClient> host_of(const std::string& bus_id,
                                                         const std::string& from = "127.0.0.1") {
    auto client = testing::UsbIpTestClient::connect_from(from, usbip_port);
    if (!client || !client->send(testing::import_request(bus_id))) return std::nullopt;
    if (client->read_import_reply().value_or(testing::Bytes{}).size() != 320u) return std::nullopt;
    return std::move(*client);
  }
};

// Each keyboard of the three is imported by a host of its own and types its own chord there; once
// all three are held, the list is empty and no fourth host gets one.
TEST_F(LabEndToEndTest, ThreeHostsEachHoldAKeyboardOfTheirOwnAndGetItsChord) {
  ChildProcess server(program({"TAPWICK_KEYBOARDS=3"}));
  ASSERT_TRUE(wait_for_socket(socket_path)) << server.err();
  EXPECT_EQ(device_list(), (std::vector<std::string>{"0-0-0", "0-0-1", "0-0-2"}));
  std::vector<testing::UsbIpTestClient> hosts;
  for (const char* bus_id : {"0-0-1", "0-0-0", "0-0-2"}) {
    auto host = host_of(bus_id);
    ASSERT_TRUE(host) << bus_id << ": " << server.err();
    hosts.push_back(std::move(*host));
  }
  const testing::Bytes chord(device_service::test_support::chord_bytes.begin(),
                             device_service::test_support::chord_bytes.end());
  for (auto& host : hosts) EXPECT_EQ(reports(host, 2), (std::vector<testing::Bytes>{chord, testing::Bytes(8, 0)}));
  EXPECT_EQ(device_list(), std::vector<std::string>{});
  EXPECT_FALSE(host_of("0-0-1"));
  hosts.erase(hosts.begin());
  for (auto tries = 0; tries < 100 && device_list() != std::vector<std::string>{"0-0-1"}; ++tries)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(device_list(), std::vector<std::string>{"0-0-1"});
}

// Three hosts, each allowed its own keyboard only: three typists type three texts into them at
// once, each naming its keyboard, and each host receives its own text, key by key in order, and
// nothing of the others'. A host allowed none lists nothing and imports nothing.
TEST_F(LabEndToEndTest, ThreeTypistsTypeIntoThreeKeyboardsAtOnceAndEachHostGetsItsOwnText) {
  ChildProcess server(program({"TAPWICK_KEYBOARDS=3", "TAPWICK_CHORD=none", "TAPWICK_PACE=0", "TAPWICK_LOG=info",
                               "TAPWICK_HOSTS=0-0-0=127.0.0.10,0-0-1=127.0.0.11,0-0-2=127.0.0.12"}));
  ASSERT_TRUE(wait_for_socket(socket_path)) << server.err();
  const std::vector<std::string> bus_ids{"0-0-0", "0-0-1", "0-0-2"};
  const std::vector<std::string> addresses{"127.0.0.10", "127.0.0.11", "127.0.0.12"};
  for (std::size_t k = 0; k < bus_ids.size(); ++k) {
    EXPECT_EQ(device_list(addresses[k]), std::vector<std::string>{bus_ids[k]});
    EXPECT_FALSE(host_of(bus_ids[(k + 1) % bus_ids.size()], addresses[k]));
  }
  EXPECT_EQ(device_list(), std::vector<std::string>{});
  EXPECT_FALSE(host_of("0-0-0"));
  EXPECT_TRUE(server.read_until(
      [](const std::string&, const std::string& err) {
        return err.find("Import of 0-0-0 refused: 127.0.0.1 is not among the hosts allowed to import it") !=
               std::string::npos;
      },
      5s))
      << server.err();
  const std::vector<std::string> texts{"the first host's words", "and the second's", "THIRD: 3 & more ~ keys!"};
  std::vector<testing::UsbIpTestClient> hosts;
  std::vector<std::vector<testing::Bytes>> expected(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    auto host = host_of(bus_ids[k], addresses[k]);
    ASSERT_TRUE(host) << bus_ids[k] << ": " << server.err();
    hosts.push_back(std::move(*host));
    for (const char c : texts[k]) {
      const auto wire = keys::us_key(c).value().wire_form();
      expected[k].emplace_back(wire.begin(), wire.end());
      expected[k].emplace_back(8, 0);
    }
  }
  std::vector<std::vector<testing::Bytes>> received(texts.size());
  std::vector<std::thread> polling;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    polling.emplace_back([&, k] { received[k] = reports(hosts[k], expected[k].size()); });
  }
  std::vector<std::unique_ptr<ChildProcess>> typists;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    typists.push_back(std::make_unique<ChildProcess>(type({"--keyboard", bus_ids[k], texts[k]})));
  }
  for (auto& thread : polling) thread.join();
  for (std::size_t k = 0; k < texts.size(); ++k) {
    EXPECT_EQ(received[k], expected[k]) << bus_ids[k];
    EXPECT_EQ(typists[k]->wait(10s), 0) << typists[k]->err();
  }
  ChildProcess unknown(type({"--keyboard", "0-0-3", "x"}));
  EXPECT_EQ(unknown.wait(10s), 1);
  EXPECT_EQ(unknown.err(), "tapwick-type: --keyboard: no keyboard '0-0-3': this server has 0-0-0 to 0-0-2\n");
}

}  // namespace
}  // namespace tapwick
