#include "device_service/device/locked_handler.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "support/device_model_test_support.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"

namespace device_service {
namespace {

using test_support::RecordingHandler;

TEST(LockedHandlerTest, ExceptionWhileHeldBreaksTheLockForEveryLaterHolder) {
  SharedInterfaceHandler handler = test_support::make_keyboard_handler();
  { ASSERT_TRUE(handler->lock().has_value()); }
  { ASSERT_TRUE(handler->lock().has_value()); }  // an orderly release leaves it whole

  EXPECT_THROW(
      {
        auto guard = handler->lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("handler failed");
      },
      std::runtime_error);

  EXPECT_FALSE(handler->lock().has_value());
  EXPECT_FALSE(handler->lock().has_value());
}

TEST(LockedHandlerTest, ExceptionCaughtBeforeTheGuardEndsDoesNotBreakIt) {
  SharedInterfaceHandler handler = test_support::make_keyboard_handler();
  {
    auto guard = handler->lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(handler->lock().has_value());
}

TEST(LockedHandlerTest, GuardTakenDuringUnwindingIsNotBlamedForIt) {
  SharedInterfaceHandler handler = test_support::make_keyboard_handler();
  struct LocksInDestructor {
    SharedInterfaceHandler& handler;
    ~LocksInDestructor() { auto guard = handler->lock(); }
  };
  EXPECT_THROW(
      {
        LocksInDestructor during_unwinding{handler};
        throw std::runtime_error("unrelated");
      },
      std::runtime_error);
  EXPECT_TRUE(handler->lock().has_value());
}

TEST(LockedHandlerTest, AsConcreteReachesTheTypeTheHandlerWasMadeWith) {
  SharedInterfaceHandler keyboard = test_support::make_keyboard_handler();
  auto guard = keyboard->lock();
  ASSERT_TRUE(guard.has_value());
  KeyboardInterfaceHandler* concrete = guard->as_concrete<KeyboardInterfaceHandler>();
  ASSERT_NE(concrete, nullptr);
  concrete->queue_report(KeyboardReport{});
  EXPECT_EQ(concrete->pending_reports().size(), 1u);
  EXPECT_EQ(guard->as_concrete<RecordingHandler>(), nullptr);
}

TEST(LockedHandlerTest, HoldersTakeTurns) {
  auto handler = LockedHandler<InterfaceHandler>::make<RecordingHandler>();
  constexpr int rounds = 20000;
  auto work = [&] {
    for (int i = 0; i < rounds; ++i) {
      auto guard = handler->lock();
      ++guard->as_concrete<RecordingHandler>()->calls;  // a plain int: lost updates show without the lock
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(handler->lock()->as_concrete<RecordingHandler>()->calls, 2 * rounds);
}

}  // namespace
}  // namespace device_service
