// Runs with operator new replaced by the test support's counter, which can fail an allocation.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "device_service/device/control_requests.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "support/allocation_counter.hpp"
#include "support/chord.hpp"
#include "support/hex.hpp"

namespace device_service {
namespace {

using test_support::operator""_hex;

// A poll that runs out of memory while it is answered, through the device and the handler's lock
// as the service polls, leaves the keyboard as it was: the lock whole, the reports and the owed
// filler still there, and the next poll gets what the failed one would have.
TEST(PollAllocationFailureTest, AFailedAnswerLeavesTheKeyboardAsItWas) {
  struct Case {
    std::string name;
    std::function<void(const std::function<Bytes()>& poll)> before;
    Bytes next_answer;
  };
  const std::vector<Case> cases{
      {"a chord queued", [](const auto&) {}, test_support::chord_bytes},
      {"the filler owed after the press", [](const auto& poll) { poll(); }, "00 00 00 00 00 00 00 00"_hex},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto keyboard = std::make_shared<LockedKeyboard>();
    const VirtualDevice device = build_keyboard_device(keyboard).value();
    const auto found = device.find_endpoint(0x81);
    ASSERT_TRUE(found);
    AttachmentState attachment{1};
    const auto poll = [&] {
      return handle_transfer(device, attachment, found->endpoint, found->owner, 8, {}, {}).value();
    };
    keyboard->lock().value()->queue_cycle(test_support::chord_cycle);
    row.before(poll);
    const std::deque<KeyboardReport> pending = keyboard->lock().value()->pending_reports();
    const DeliveryState state = keyboard->lock().value()->delivery_state();

    tapwick::testing::fail_allocation_after(0);
    EXPECT_THROW(poll(), std::bad_alloc);

    {
      auto handler = keyboard->lock();
      ASSERT_TRUE(handler.has_value()) << "the lock was left broken";
      EXPECT_EQ((*handler)->pending_reports(), pending);
      EXPECT_EQ((*handler)->delivery_state(), state);
    }
    EXPECT_EQ(poll(), row.next_answer);
  }
}

}  // namespace
}  // namespace device_service
