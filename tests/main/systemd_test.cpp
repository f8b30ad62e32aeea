// What the program tells systemd, tested in-process against a notification socket of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/runtime.hpp"
#include "main/systemd/notify_socket.hpp"
#include "main/systemd/readiness.hpp"
#include "main/systemd/service_status.hpp"
#include "main/systemd/watchdog.hpp"
#include "support/notify_receiver.hpp"

namespace tapwick {
namespace {

using namespace std::chrono_literals;
using testing::NotifyReceiver;

// The process ID keeps test runs side by side from using the same path.
std::string temporary_socket_path() {
  return "/tmp/tapwick-notify-test-" + std::to_string(::getpid());
}

TEST(NotifySocketTest, ReachesAPathAndAnAbstractName) {
  // The leading @ marks a Linux abstract socket name, which has no file; the other address is a
  // path in the file system.
  for (const std::string& address :
       {temporary_socket_path(), "@tapwick-notify-test-" + std::to_string(::getpid())}) {
    NotifyReceiver manager(address);
    auto socket = NotifySocket::open(address);
    ASSERT_TRUE(socket) << socket.error();
    // A result that tests false means the message was sent, as its arrival on the next line
    // confirms.
    EXPECT_FALSE(socket->send("READY=1"));
    EXPECT_EQ(manager.next(1s), "READY=1") << address;
  }
}

TEST(NotifySocketTest, RefusesAnAddressThatIsNoSocketAddress) {
  EXPECT_FALSE(NotifySocket::open(""));
  EXPECT_FALSE(NotifySocket::open("run/notify"));
  // 201 characters do not fit the 108 bytes that Linux has for a socket path.
  EXPECT_FALSE(NotifySocket::open("/" + std::string(200, 'x')));
}

// Every listener takes its place with add() before the first is met. Meeting usbip leaves control
// open, so nothing is told yet; meeting control completes the set and tells once; meeting usbip
// again changes nothing.
TEST(ReadinessTest, IsToldOnceWhenTheLastListenerListens) {
  int told = 0;
  Readiness readiness([&] { ++told; });
  const std::size_t usbip = readiness.add();
  const std::size_t control = readiness.add();
  readiness.met(usbip);
  EXPECT_EQ(told, 0) << "a listener that has not listened yet holds readiness back";
  readiness.met(control);
  readiness.met(usbip);
  EXPECT_EQ(told, 1);
}

// The interval comes in microseconds, so 30000000 is 30 s. The second value is the process the
// watchdog is meant for and the third is our own ID: with no second value the interval is taken,
// but one that differs or is not a number turns the watchdog off.
TEST(WatchdogIntervalTest, IsTakenOnlyWhenMeantForThisProcess) {
  EXPECT_EQ(watchdog_interval("30000000", std::nullopt, 42), 30s);
  EXPECT_EQ(watchdog_interval("30000000", "42", 42), 30s);
  EXPECT_EQ(watchdog_interval("30000000", "43", 42), std::nullopt);
  EXPECT_EQ(watchdog_interval("30000000", "x", 42), std::nullopt);
  EXPECT_EQ(watchdog_interval(std::nullopt, "42", 42), std::nullopt);
  EXPECT_EQ(watchdog_interval("0", std::nullopt, 42), std::nullopt);
  EXPECT_EQ(watchdog_interval("30s", std::nullopt, 42), std::nullopt);
}

// Collects what the notification side sends, in order.
struct SentMessages {
  // Messages arrive on the context's thread while the test thread reads them.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The function returned keeps a pointer to this object, so the object must outlive the context
  // that calls it. The tests declare it before their ContextThread, which is then destroyed, and
  // its thread joined, first.
  Notify notify() {
    return [this](std::string_view message) {
      std::lock_guard lock(mutex);
      lines.emplace_back(message);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
  std::string last() {
    std::lock_guard lock(mutex);
    return lines.empty() ? std::string() : lines.back();
  }
};

// A context run on a thread of its own, as the main thread runs the program's.
struct ContextThread {
  // The order of the members matters: the thread runs the context as soon as it is constructed, so
  // it comes last. The work guard keeps run() from returning before anything has been posted.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread{[this] { context.run(); }};
  // Dropping the guard is not enough while a timer is still pending; stop() makes run() return all
  // the same. The join comes before the context is destroyed.
  ~ContextThread() {
    work.reset();
    context.stop();
    thread.join();
  }
};

// Watchdog interval 400 ms: a ping every 200 ms while all is well.
class WatchdogTest : public ::testing::Test {
 protected:
  // The runtime has two workers, the number Liveness is made with. The last two arguments are the
  // watchdog interval and the key loop's pause.
  void SetUp() override {
    runtime_ = std::move(Runtime::build(2).value());
    asio::co_spawn(main_.context,
                   run_watchdog(liveness_, runtime_->worker_executors(), sent_.notify(), 400ms, 50ms),
                   asio::detached);
    start_key_loop();
  }
  // Destroying a std::thread that is still joinable ends the process, so the loop is joined here
  // even when a test has started it again.
  void TearDown() override { stop_key_loop(); }

  // A key loop that cycles every 10 ms; once stopped, it cycles no more.
  void start_key_loop() {
    // Cleared before the thread starts, or the new loop could end at once. Call this only after
    // the previous loop was joined: assigning over a joinable thread ends the process.
    stop_beating_ = false;
    beating_ = std::thread([this] {
      while (!stop_beating_) {
        liveness_->key_loop_cycled();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop_key_loop() {
    stop_beating_ = true;
    if (beating_.joinable()) beating_.join();
  }

  // Pings sent within the time.
  std::size_t pings_within(std::chrono::milliseconds time) {
    // Only the watchdog sends here, so each new message is a ping. The call blocks for the whole
    // time given.
    const std::size_t before = sent_.count();
    std::this_thread::sleep_for(time);
    return sent_.count() - before;
  }

  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>(2);
  SentMessages sent_;
  // Declared after the runtime, the liveness and the messages, so that its thread is joined before
  // any of them is destroyed.
  ContextThread main_;
  std::atomic<bool> stop_beating_{false};
  std::thread beating_;
};

TEST_F(WatchdogTest, PingsWhileEveryWorkerRunsAndStopsWhileOneIsStuck) {
  // At one ping every 200 ms about six fit into this time; asking for two leaves room for a slow
  // machine.
  EXPECT_GE(pings_within(1200ms), 2u);
  EXPECT_EQ(sent_.last(), "WATCHDOG=1");

  // The second worker is stuck in a handler until released.
  std::promise<void> release;
  // The wait blocks the worker's thread itself, so nothing else posted to that worker can run
  // until the release. The first worker stays free: one stuck worker must be enough to stop the
  // pings.
  asio::post(runtime_->worker_executors()[1], [stuck = release.get_future().share()] { stuck.wait(); });
  std::this_thread::sleep_for(700ms);  // the round whose probe ran before it passes
  EXPECT_EQ(pings_within(1000ms), 0u);

  release.set_value();
  EXPECT_GE(pings_within(1200ms), 2u);
}

TEST_F(WatchdogTest, StopsWhileTheKeyLoopDoesNotCycle) {
  EXPECT_GE(pings_within(1200ms), 2u);
  stop_key_loop();
  // Nothing calls key_loop_cycled() any more, though both workers still answer. Pings already due
  // may go out during this wait and are not counted.
  std::this_thread::sleep_for(700ms);  // its pause and a ping's period pass
  EXPECT_EQ(pings_within(1000ms), 0u);
  start_key_loop();
  EXPECT_GE(pings_within(1200ms), 2u);
}

// TAPWICK_CHORD=none: no key loop runs, and the watchdog must not wait for one.
TEST(WatchdogWithoutKeyLoopTest, PingsWhileEveryWorkerRuns) {
  auto runtime = std::move(Runtime::build(2).value());
  auto liveness = std::make_shared<Liveness>(2);
  SentMessages sent;
  ContextThread main;
  // The nullopt stands where the fixture passes the key loop's pause. Nothing here calls
  // key_loop_cycled(), so pings can only come if that condition is left out.
  asio::co_spawn(main.context, run_watchdog(liveness, runtime->worker_executors(), sent.notify(), 400ms, std::nullopt),
                 asio::detached);
  std::this_thread::sleep_for(1200ms);
  EXPECT_GE(sent.count(), 2u);
  EXPECT_EQ(sent.last(), "WATCHDOG=1");
}

// Starts from empty facts and adds to them step by step. One chord is singular, the chords sent to
// the holder are counted apart from the total (4 of 12), and the part about the control socket
// appears only once keys came through it.
TEST(StatusTextTest, SaysWhatListensWhoHoldsTheKeyboardAndWhatWasTyped) {
  StatusFacts facts;
  EXPECT_EQ(status_text(facts), "Starting; no host holds the keyboard; 0 chords typed");
  facts.listening_on = {"0.0.0.0:3240"};
  facts.chords = 1;
  EXPECT_EQ(status_text(facts), "Listening on 0.0.0.0:3240; no host holds the keyboard; 1 chord typed");
  facts.holder = "192.0.2.15:50712";
  facts.held_since = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 1h + 20min + 3s;
  facts.chords_to_holder = 4;
  facts.chords = 12;
  facts.keys_from_control = 3;
  EXPECT_EQ(
      status_text(facts),
      "Listening on 0.0.0.0:3240; 192.0.2.15:50712 holds the keyboard since 2026-12-17T01:20:03Z (4 chords); "
      "12 chords typed; 3 keys typed through the control socket");
  facts.listening_on.push_back("/run/tapwick/control");
  EXPECT_TRUE(status_text(facts).starts_with("Listening on 0.0.0.0:3240 and /run/tapwick/control; "));
}

TEST(StatusTextTest, SeveralKeyboardsAreCountedHeldAndOffered) {
  StatusFacts facts;
  facts.listening_on = {"0.0.0.0:3240"};
  facts.keyboards = 256;
  facts.held = 1;
  facts.chords = 12;
  EXPECT_EQ(status_text(facts), "Listening on 0.0.0.0:3240; 1 keyboard held, 255 offered; 12 chords typed on each");
  facts.held = 256;
  EXPECT_EQ(status_text(facts), "Listening on 0.0.0.0:3240; 256 keyboards held, 0 offered; 12 chords typed on each");
}

TEST(ServiceStatusTest, CountsTheKeyboardsHostsHold) {
  SentMessages sent;
  ContextThread main;
  auto status = std::make_shared<ServiceStatus>(main.context.get_executor(), sent.notify(), 3, 20ms);
  status->listening("0.0.0.0:3240");
  status->imported("0-0-0", "192.0.2.15:50712");
  status->imported("0-0-2", "192.0.2.16:50713");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.last(), "STATUS=Listening on 0.0.0.0:3240; 2 keyboards held, 1 offered; 0 chords typed on each");
  status->released("0-0-0");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.last(), "STATUS=Listening on 0.0.0.0:3240; 1 keyboard held, 2 offered; 0 chords typed on each");
}

TEST(ServiceStatusTest, FollowsTheHostThatHoldsTheKeyboard) {
  SentMessages sent;
  ContextThread main;
  auto status = std::make_shared<ServiceStatus>(main.context.get_executor(), sent.notify(), 1, 20ms);
  status->listening("0.0.0.0:3240");
  status->imported("0-0-0", "192.0.2.15:50712");
  status->chord_typed();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(
      sent.last().starts_with("STATUS=Listening on 0.0.0.0:3240; 192.0.2.15:50712 holds the keyboard since "))
      << sent.last();
  EXPECT_TRUE(sent.last().ends_with(" (1 chord); 1 chord typed")) << sent.last();
  status->released("0-0-0");
  status->keys_typed(3);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(
      sent.last(),
      "STATUS=Listening on 0.0.0.0:3240; no host holds the keyboard; 1 chord typed; 3 keys typed through the "
      "control socket");
}

TEST(ServiceStatusTest, ABurstOfEventsSendsAFewLinesWithTheLastState) {
  SentMessages sent;
  ContextThread main;
  auto status = std::make_shared<ServiceStatus>(main.context.get_executor(), sent.notify(), 1, 100ms);
  std::vector<std::thread> typists;
  for (int t = 0; t < 4; ++t) {
    typists.emplace_back([&] {
      for (int i = 0; i < 2500; ++i) status->chord_typed();
    });
  }
  for (auto& typist : typists) typist.join();
  std::this_thread::sleep_for(250ms);
  EXPECT_LE(sent.count(), 4u);
  EXPECT_EQ(sent.last(), "STATUS=Starting; no host holds the keyboard; 10000 chords typed");
}

}  // namespace
}  // namespace tapwick
