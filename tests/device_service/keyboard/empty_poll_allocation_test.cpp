// An empty interrupt poll is the hot path: it must not allocate.

#include <gtest/gtest.h>

#include <memory>

#include "console_log/log.hpp"
#include "device_service/device/control_requests.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "support/allocation_counter.hpp"

namespace device_service {
namespace {

class QuietLogger {
 public:
  QuietLogger() : previous_(console_log::log_max_level.exchange(console_log::LevelLimit::Warn)) {}
  ~QuietLogger() { console_log::log_max_level.store(previous_); }

 private:
  console_log::LevelLimit previous_;
};

TEST(EmptyPollTest, AllocatesNothingWhenInfoAndDebugAreFilteredOut) {
  QuietLogger quiet;
  auto keyboard = std::make_shared<LockedKeyboard>();
  const VirtualDevice device = build_keyboard_device(keyboard).value();
  const auto found = device.find_endpoint(0x81);
  ASSERT_TRUE(found);
  const SetupPacket setup{};
  const AttachmentState state(1);

  const long before = tapwick::testing::allocation_count();
  for (int i = 0; i < 100; ++i) {
    auto answer = handle_interrupt_poll(state, found->endpoint, *found->owner, 8, setup, PollAsk::first);
    if (!answer.data || !answer.data->empty()) FAIL() << "empty poll answered with data or an error";
  }
  EXPECT_EQ(tapwick::testing::allocation_count() - before, 0);

  // The counter sees the allocations that a delivered report does make.
  keyboard->lock().value()->queue_report(KeyboardReport{});
  const long before_report = tapwick::testing::allocation_count();
  EXPECT_EQ(
      handle_interrupt_poll(state, found->endpoint, *found->owner, 8, setup, PollAsk::first).data->size(),
      8u);
  EXPECT_GT(tapwick::testing::allocation_count() - before_report, 0);
}

}  // namespace
}  // namespace device_service
