// Counts every allocation of this test program, to show that an empty interrupt poll makes none.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "console_log/log.hpp"
#include "device_model_test_support.hpp"

namespace {
// Atomic because operator new can be called from any thread of the program.
std::atomic<long> allocations{0};
}  // namespace

// Replaces the global operator for the whole program. The standard array form calls this one by
// default, so array allocations are counted as well.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace device_service {
namespace {

// Holds the log limit at Warn for its lifetime and puts the previous limit back, so other tests
// keep their logging.
class QuietLogger {
 public:
  QuietLogger() : previous_(console_log::log_max_level.exchange(console_log::LevelLimit::Warn)) {}
  ~QuietLogger() { console_log::log_max_level.store(previous_); }

 private:
  console_log::LevelLimit previous_;
};

TEST(EmptyPollTest, AllocatesNothingWhenInfoAndDebugAreFilteredOut) {
  QuietLogger quiet;
  SharedInterfaceHandler keyboard = test_support::make_keyboard_handler();
  const VirtualDevice device = test_support::make_keyboard_device(keyboard);
  const auto found = device.find_endpoint(0x81);
  ASSERT_TRUE(found);
  const SetupPacket setup{};

  // Read only after the device, the endpoint lookup and the setup packet exist, so their
  // allocations stay out of the difference.
  const long before = allocations.load();
  for (int i = 0; i < 100; ++i) {
    auto answer = device.handle_transfer(found->endpoint, found->owner, 8, setup, {});
    if (!answer || !answer->empty()) FAIL() << "empty poll answered with data or an error";
  }
  EXPECT_EQ(allocations.load() - before, 0);

  // The counter sees the allocations that a delivered report does make.
  keyboard->lock()->as_concrete<KeyboardInterfaceHandler>()->queue_report(KeyboardReport{});
  // Taken after the report is queued, so only its delivery is measured. Without this check a
  // counter that never moved would pass the test above.
  const long before_report = allocations.load();
  EXPECT_EQ(device.handle_transfer(found->endpoint, found->owner, 8, setup, {})->size(), 8u);
  EXPECT_GT(allocations.load() - before_report, 0);
}

}  // namespace
}  // namespace device_service
