// The program end to end, as a host on the network meets it. The test process moves into a network
// namespace of its own, so the program's port 3240 and loopback belong to this test alone.

#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/child_process.hpp"
#include "support/usbip_test_client.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;

constexpr unsigned short usbip_port = 3240;

class EndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "end-to-end tests need root, for a network namespace of their own";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }

  static ChildOptions program(std::vector<std::string> environment = {"TAPWICK_LOG=info"}) {
    ChildOptions options;
    options.argv = {TAPWICK_BINARY};
    options.removed_environment = {"TAPWICK_LOG", "TAPWICK_LOG_STYLE", "TAPWICK_WORKER_THREADS"};
    options.extra_environment = std::move(environment);
    return options;
  }

  static auto contains(std::string text) {
    return [text](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; };
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  }

  // Waits until the program accepts connections on port 3240.
  static bool wait_for_listener(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::io_context context;
    while (std::chrono::steady_clock::now() < deadline) {
      asio::ip::tcp::socket probe(context);
      std::error_code error;
      probe.connect({asio::ip::address_v4::loopback(), usbip_port}, error);
      if (!error) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(EndToEndTest, StartsTypingAtOnceAndListens) {
  ChildProcess child(program());
  ASSERT_TRUE(child.read_until(contains("Simulate a key event"), 3s)) << child.err();
  EXPECT_EQ(child.out(), "Value: [4, 0, 53, 0, 0, 0, 0, 0]\n");
  EXPECT_TRUE(wait_for_listener(5s));
  EXPECT_TRUE(child.read_until(contains("Got connection from Ok(127.0.0.1:"), 3s)) << child.err();
}

TEST_F(EndToEndTest, RealClientListsTheKeyboard) {
  ChildProcess child(program({}));
  ASSERT_TRUE(wait_for_listener(5s));
  ChildOptions list;
  list.argv = {"usbip", "list", "-r", "127.0.0.1"};
  ChildProcess client(list);
  ASSERT_EQ(client.wait(10s), 0) << client.err();
  EXPECT_NE(client.out().find("0-0-0"), std::string::npos) << client.out();
  EXPECT_NE(client.out().find("(0000:0000)"), std::string::npos) << client.out();
  EXPECT_NE(client.out().find("(03/00/00)"), std::string::npos) << client.out();
}

TEST_F(EndToEndTest, AttachedClientReceivesTheChord) {
  ChildProcess child(program({"TAPWICK_LOG=device_service::hid_keyboard=info"}));
  ASSERT_TRUE(wait_for_listener(5s));
  auto client = testing::UsbIpTestClient::connect(usbip_port);
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(client->send(testing::import_request("0-0-0")).has_value());
  const auto imported = client->read_import_reply();
  ASSERT_TRUE(imported.has_value());
  ASSERT_EQ(imported->size(), 320u);

  // The chord queued at start: press, filler, release, filler, then nothing, which the keyboard
  // holds for its polling period (64 ms), as a device NAKs.
  const testing::Bytes zeros(8, 0);
  const std::vector<testing::Bytes> expected{{0x04, 0, 0x35, 0, 0, 0, 0, 0}, zeros, zeros, zeros, {}};
  for (std::uint32_t poll = 0; poll < expected.size(); ++poll) {
    const std::uint32_t seqnum = 100 + poll;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->send(testing::submit_request(seqnum, testing::direction_in, 1, 8, {})).has_value());
    const auto reply = client->read_submit_reply();
    ASSERT_TRUE(reply.has_value()) << testing::to_string(reply.error());
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(reply->seqnum, seqnum);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->data, expected[poll]) << "poll " << poll;
    if (expected[poll].empty()) {
      EXPECT_GE(elapsed, 63ms);
      EXPECT_LT(elapsed, 64ms + 150ms);
    }
  }
  EXPECT_TRUE(child.read_until([](const std::string&, const std::string& err) {
    return count(err, "HID key down") == 2 && count(err, "HID key up") == 2;
  }, 3s)) << child.err();
}

TEST_F(EndToEndTest, TakenPortLeavesTheProgramTyping) {
  asio::io_context context;
  asio::ip::tcp::acceptor squatter(context, {asio::ip::address_v4::any(), usbip_port});
  ChildProcess child(program());
  ASSERT_TRUE(child.read_until(contains("bind to addr: "), 5s)) << child.err();
  EXPECT_NE(child.err().find("Address already in use"), std::string::npos) << child.err();
  // The second cycle comes five seconds after the first.
  EXPECT_TRUE(child.read_until([](const std::string&, const std::string& err) {
    return count(err, "Simulate a key event") >= 2;
  }, 8s)) << child.err();
  EXPECT_EQ(child.wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace tapwick
