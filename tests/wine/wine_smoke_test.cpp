// The Windows build of the program, run under Wine in a network namespace of this test's own, met
// by a client from Linux over loopback: listed, imported, enumerated and polled until the chord arrives.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/needs_root.hpp"
#include "support/usbip_test_client.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::direction_in;
using testing::direction_out;
using testing::setup_bytes;
using testing::submit_request;
using testing::UsbIpTestClient;

constexpr std::uint16_t usbip_port = 3240;
// The first start of Wine in a namespace starts a Wine server of its own there.
constexpr auto wine_start = 60s;

std::string hex(const Bytes& bytes) {
  std::string text;
  for (const auto byte : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", byte);
  return text;
}

class WineSmokeTest : public testing::NeedsRootTest {
 protected:
  static void SetUpTestSuite() {
    if (!testing::running_as_root()) return;
    // Wine opens sockets in its server process: a server started here owns them in this namespace,
    // so a client of the namespace reaches the program only when no server of the prefix ran before.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "the smoke test needs root, for a network namespace of its own";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }

  static auto contains(std::string text) {
    return [text](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; };
  }

  static std::expected<UsbIpTestClient, std::string> connect_within(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto client = UsbIpTestClient::connect(usbip_port);
      if (client || std::chrono::steady_clock::now() > deadline) return client;
      std::this_thread::sleep_for(100ms);
    }
  }
};

TEST_F(WineSmokeTest, ClientFromLinuxImportsTheKeyboardAndSeesTheChord) {
  ChildOptions options;
  options.argv = {TAPWICK_WINE, TAPWICK_WINDOWS_PROGRAM};
  options.removed_environment = {"TAPWICK_LOG_STYLE", "TAPWICK_WORKER_THREADS"};
  options.extra_environment = {"TAPWICK_LOG=info", "WINEDEBUG=-all"};
  ChildProcess program(options);
  ASSERT_TRUE(program.read_until(contains("Simulate a key event"), wine_start)) << program.err();
  EXPECT_EQ(program.out(), "Value: [4, 0, 53, 0, 0, 0, 0, 0]\n");

  auto connected = connect_within(10s);
  // A Wine server of the prefix that was already running holds the program's sockets outside.
  ASSERT_TRUE(connected) << connected.error() << " (is a Wine server of the prefix still running?)\n"
                         << program.err();
  UsbIpTestClient& client = *connected;

  // Debian's own client lists it too.
  ChildOptions list;
  list.argv = {"usbip", "list", "-r", "127.0.0.1"};
  ChildProcess usbip(list);
  ASSERT_EQ(usbip.wait(20s), 0) << usbip.err();
  EXPECT_NE(usbip.out().find("0-0-0"), std::string::npos) << usbip.out();
  EXPECT_NE(usbip.out().find("(03/00/00)"), std::string::npos) << usbip.out();

  ASSERT_TRUE(client.send(testing::devlist_request()));
  const auto devlist = client.read_devlist_reply();
  ASSERT_TRUE(devlist);
  // Header, device count 1, then the record: path, and the bus id at 256 bytes into it.
  ASSERT_GT(devlist->size(), 12u + 256u + 6u);
  EXPECT_EQ(hex(Bytes(devlist->begin() + 8, devlist->begin() + 12)), "00 00 00 01");
  EXPECT_EQ(std::string(devlist->begin() + 12 + 256, devlist->begin() + 12 + 256 + 6),
            std::string("0-0-0\0", 6));

  ASSERT_TRUE(client.send(testing::import_request("0-0-0")));
  const auto imported = client.read_import_reply();
  ASSERT_TRUE(imported);
  EXPECT_EQ(hex(Bytes(imported->begin(), imported->begin() + 8)), "01 11 00 03 00 00 00 00");

  struct Transfer {
    const char* name;
    std::uint32_t direction;
    std::uint32_t length;
    std::array<std::uint8_t, 8> setup;
    std::string prefix;  // of the data, in hex
  };
  const std::vector<Transfer> enumeration{
      {"device descriptor", direction_in, 18, setup_bytes(0x80, 6, 0x0100, 0, 18), "12 01"},
      {"configuration", direction_in, 255, setup_bytes(0x80, 6, 0x0200, 0, 255), "09 02 22 00 01"},
      {"product string", direction_in, 255, setup_bytes(0x80, 6, 0x0303, 0x0409, 255), "32 03 51 00 75 00"},
      {"SET_CONFIGURATION", direction_out, 0, setup_bytes(0x00, 9, 1, 0, 0), ""},
      {"report descriptor", direction_in, 45, setup_bytes(0x81, 6, 0x2200, 0, 45), "05 01 09 06 A1 01"},
      {"SET_IDLE", direction_out, 0, setup_bytes(0x21, 0x0A, 0, 0, 0), ""},
  };
  std::uint32_t seqnum = 0;
  for (const Transfer& transfer : enumeration) {
    SCOPED_TRACE(transfer.name);
    ASSERT_TRUE(
        client.send(submit_request(++seqnum, transfer.direction, 0, transfer.length, transfer.setup)));
    const auto reply = client.read_submit_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->seqnum, seqnum);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(hex(reply->data).substr(0, transfer.prefix.size()), transfer.prefix);
  }

  // The chord queued at start waits for this client; the next one comes five seconds later.
  std::vector<std::string> polled;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && polled.size() < 4) {
    ASSERT_TRUE(client.send(submit_request(++seqnum, direction_in, 1, 8, {})));
    const auto reply = client.read_submit_reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 0);
    if (!reply->data.empty())
      polled.push_back(hex(reply->data));
    else
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(polled, (std::vector<std::string>{"04 00 35 00 00 00 00 00", "00 00 00 00 00 00 00 00",
                                              "00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00"}));
  EXPECT_TRUE(program.read_until(contains("HID key up"), 5s)) << program.err();
  EXPECT_NE(program.err().find("HID key down"), std::string::npos) << program.err();
}

}  // namespace
}  // namespace tapwick
