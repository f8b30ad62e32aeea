/*
 * Tests the lock that wraps an interface handler and remembers whether a holder failed. Taking the
 * lock yields either a guard or an error, and an exception that ends a guard's scope turns later
 * attempts into errors, except for handlers such as the keyboard that stay whole. The tests also
 * show that a concrete handler pointer and its InterfaceHandler view lead to one object under one
 * lock.
 */
#include "device_service/device/locked_handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "device_service/device/device_model.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "support/device_model_test_support.hpp"

namespace device_service {
namespace {

using test_support::operator""_hex;
using test_support::RecordingHandler;

SharedInterfaceHandler make_recording_handler() {
  return LockedHandler<InterfaceHandler>::make<RecordingHandler>();
}

TEST(LockedHandlerTest, ExceptionWhileHeldBreaksTheLockForEveryLaterHolder) {
  SharedInterfaceHandler handler = make_recording_handler();
  { ASSERT_TRUE(handler->lock().has_value()); }
  { ASSERT_TRUE(handler->lock().has_value()); }  // an orderly release leaves it whole

  EXPECT_THROW(
      {
        auto guard = handler->lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("handler failed");
      },
      std::runtime_error);

  // Asked twice, because a failed attempt must not reset the broken state.
  EXPECT_FALSE(handler->lock().has_value());
  EXPECT_FALSE(handler->lock().has_value());
}

TEST(LockedHandlerTest, ExceptionCaughtBeforeTheGuardEndsDoesNotBreakIt) {
  SharedInterfaceHandler handler = make_recording_handler();
  {
    auto guard = handler->lock();
    // The exception is caught while the guard is still alive, so the guard is later destroyed in
    // normal flow and has nothing to report.
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(handler->lock().has_value());
}

TEST(LockedHandlerTest, GuardTakenDuringUnwindingIsNotBlamedForIt) {
  SharedInterfaceHandler handler = make_recording_handler();
  // Its destructor takes and releases the lock while the exception thrown below is already in
  // flight. Merely asking whether an exception is active at release would break the lock here,
  // although the exception began before the guard existed.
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

// The maker keeps the handler's own type; the device holds the same object as its contract.
TEST(LockedHandlerTest, MakersReferenceAndContractShareOneHandlerAndOneLock) {
  auto keyboard = std::make_shared<LockedKeyboard>();
  SharedInterfaceHandler contract = keyboard;
  // A count of 2 shows that the conversion shares ownership and makes no second handler.
  EXPECT_EQ(keyboard.use_count(), 2);

  // The report queued through the concrete type comes out through the contract: modifier 04, a
  // zero byte, usage 35, then zeros up to eight bytes.
  keyboard->lock().value()->queue_report(KeyboardReport{.modifier_bits = 0x04, .key_usages = {0x35}});
  const EndpointDescription interrupt_in{
      .address = 0x81, .attributes = 3, .max_packet_size = 8, .interval = 10};
  EXPECT_EQ(contract->lock().value()->handle_transfer(VirtualInterface{}, interrupt_in, 8, {}, {}).data,
            "04 00 35 00 00 00 00 00"_hex);

  // The keyboard keeps its state whole on exceptions, so one passing its lock leaves it whole.
  EXPECT_THROW(
      {
        auto guard = keyboard->lock();
        throw std::runtime_error("the maker failed while holding the lock");
      },
      std::runtime_error);
  EXPECT_TRUE(contract->lock().has_value());
  EXPECT_TRUE(keyboard->lock().has_value());
}

// One thread through the contract, one through the maker's reference: a plain counter loses
// updates unless both take the same lock.
TEST(LockedHandlerTest, HoldersTakeTurns) {
  auto recorder = std::make_shared<LockedHandler<RecordingHandler, InterfaceHandler>>();
  SharedInterfaceHandler contract = recorder;
  constexpr int rounds = 20000;
  std::thread through_contract([&] {
    const VirtualInterface owner;
    for (int i = 0; i < rounds; ++i) {
      // The guard lives for one round only, which lets the other thread in between rounds.
      auto guard = contract->lock();
      (void)guard.value()->handle_transfer(owner, {}, 0, {}, {});  // counts the call
    }
  });
  for (int i = 0; i < rounds; ++i) {
    auto guard = recorder->lock();
    ++guard.value()->calls;
  }
  through_contract.join();
  // Read after the join, so both loops are done: 2 * 20000 = 40000 with no update lost.
  EXPECT_EQ(recorder->lock().value()->calls, 2 * rounds);
}

}  // namespace
}  // namespace device_service
