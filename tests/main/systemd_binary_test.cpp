// The program as systemd runs it: NOTIFY_SOCKET names a socket of the test's own, which plays the
// service manager. The test process moves into a network namespace of its own, so port 3240 is its.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/needs_root.hpp"
#include "support/notify_receiver.hpp"
#include "support/usbip_test_client.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::NotifyReceiver;

// Each test has a manager socket of its own, bound before the child starts, so no early message is
// lost. The network namespace is shared by the whole suite: the tests' own sockets and the
// children they start meet there.
class SystemdBinaryTest : public testing::NeedsRootTest {
 protected:
  static void SetUpTestSuite() {
    // This runs before any fixture object exists, so it has to look for root itself; unshare()
    // would fail without it.
    if (!testing::running_as_root()) return;
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }

  // An abstract name: nothing to clean up, and a test run of its own.
  NotifyReceiver manager_{"@tapwick-systemd-binary-test-" + std::to_string(::getpid())};

  ChildOptions under_systemd(std::vector<std::string> environment = {}) {
    ChildOptions options;
    options.argv = {TAPWICK_BINARY};
    // If the test run is itself a systemd service, its own watchdog and journal variables would
    // otherwise pass to the child.
    options.removed_environment = {"TAPWICK_LOG",   "TAPWICK_LOG_STYLE", "TAPWICK_WORKER_THREADS",
                                   "WATCHDOG_USEC", "WATCHDOG_PID",      "JOURNAL_STREAM"};
    options.extra_environment = std::move(environment);
    options.extra_environment.push_back("NOTIFY_SOCKET=" + manager_.address());
    return options;
  }
};

TEST_F(SystemdBinaryTest, IsReadyOnlyOnceThePortListens) {
  ChildProcess child(under_systemd());
  ASSERT_EQ(manager_.find("READY=1", "", 5s), "READY=1") << child.err();
  // Ready means listening: the first connection attempt is accepted.
  auto client = testing::UsbIpTestClient::connect(3240, 1s);
  EXPECT_TRUE(client.has_value()) << client.error();
  EXPECT_TRUE(manager_.find("STATUS=", "Listening on 0.0.0.0:3240; no host holds the keyboard", 2s));
}

TEST_F(SystemdBinaryTest, APortThatCannotBeBoundEndsItWithStatus1AndNeverReady) {
  asio::io_context context;
  // Takes the port before the child starts, so the child's bind must fail.
  asio::ip::tcp::acceptor squatter(context, {asio::ip::address_v4::any(), 3240});
  ChildProcess child(under_systemd());
  EXPECT_EQ(child.wait(5s), 1);
  EXPECT_NE(child.err().find("tapwick: the listener stopped: bind to addr: Address already in use"),
            std::string::npos)
      << child.err();
  // Read after the child has ended, so this gathers what it sent up to its end; half a second
  // without a message ends the loop.
  std::vector<std::string> told;
  while (auto message = manager_.next(500ms)) told.push_back(*message);
  EXPECT_EQ(std::ranges::count(told, "READY=1"), 0);
  // The status, which systemd keeps after the process ended, says why.
  EXPECT_EQ(
      std::ranges::count(
          told, "STATUS=tapwick: the listener stopped: bind to addr: Address already in use (os error 98)"),
      1);
}

TEST_F(SystemdBinaryTest, TheStatusShowsTheHostThatHoldsTheKeyboardUntilItLeaves) {
  ChildProcess child(under_systemd());
  ASSERT_TRUE(manager_.find("READY=1", "", 5s)) << child.err();
  {
    auto client = testing::UsbIpTestClient::connect(3240);
    ASSERT_TRUE(client.has_value()) << client.error();
    // The import makes this host the holder; connecting alone does not. The client goes at the end
    // of the block, and the status must then name no host.
    ASSERT_TRUE(client->send(testing::import_request("0-0-0")).has_value());
    ASSERT_TRUE(client->read_import_reply().has_value());
    EXPECT_TRUE(manager_.find("STATUS=", "; 127.0.0.1:", 2s)) << "no status names the importing host";
  }
  EXPECT_TRUE(manager_.find("STATUS=", "; no host holds the keyboard", 2s)) << "the host left";
}

TEST_F(SystemdBinaryTest, PingsTheWatchdogMeantForIt) {
  {
    // The value is in microseconds, so this is 400 ms. The block ends this child before the next
    // one starts, as both need the same port and report to the same manager.
    ChildProcess child(under_systemd({"WATCHDOG_USEC=400000"}));
    EXPECT_TRUE(manager_.find("WATCHDOG=1", "", 2s)) << child.err();
  }
  // Process 1 is not the child, so the watchdog is meant for another process. READY=1 is awaited
  // first, so that silence afterwards does not just mean a program that has not started.
  ChildProcess not_meant(under_systemd({"WATCHDOG_USEC=400000", "WATCHDOG_PID=1"}));
  ASSERT_TRUE(manager_.find("READY=1", "", 5s)) << not_meant.err();
  EXPECT_EQ(manager_.find("WATCHDOG=1", "", 1s), std::nullopt) << "pings for another process's watchdog";
}

// The watchdog waits on the key loop where one runs, and only there: past many pauses of the key
// loop (100 ms), the pings (every 200 ms) go on, with the periodic chord and without any.
TEST_F(SystemdBinaryTest, PingsTheWatchdogLongPastTheKeyLoopsPauseWithAndWithoutAChord) {
  // The default chord, and none.
  for (const std::string chord : {"TAPWICK_PERIOD=100ms", "TAPWICK_CHORD=none"}) {
    ChildProcess child(under_systemd({"WATCHDOG_USEC=400000", "TAPWICK_PERIOD=100ms", chord}));
    ASSERT_TRUE(manager_.find("READY=1", "", 5s)) << chord << ": " << child.err();
    // Well past the pause and the ping's period that the first cycle allows for.
    const auto late = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < late) manager_.next(100ms);
    int pings = 0;
    for (const auto end = late + 1s; std::chrono::steady_clock::now() < end;) {
      if (manager_.next(100ms) == "WATCHDOG=1") ++pings;
    }
    EXPECT_GE(pings, 3) << chord << ": the pings stopped";
  }
}

}  // namespace
}  // namespace tapwick
