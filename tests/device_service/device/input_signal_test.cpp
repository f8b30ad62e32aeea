#include "device_service/device/input_signal.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <thread>

namespace device_service {
namespace {

class CountingListener final : public InputSignal::Listener {
 public:
  explicit CountingListener(asio::io_context& context) : context_(context) {}

  [[nodiscard]] asio::any_io_executor executor() override { return context_.get_executor(); }
  void rung(InputSignal::Generation generation) override {
    ++rings;
    rung_at = generation;
    ran_on_context = context_.get_executor().running_in_this_thread();
  }

  int rings = 0;
  InputSignal::Generation rung_at = 0;
  bool ran_on_context = false;

 private:
  asio::io_context& context_;
};

// A ring between reading the generation and listening is not lost: listening then refuses.
TEST(InputSignalTest, RingSinceTheGenerationWasReadRefusesToListen) {
  asio::io_context context;
  auto listening = std::make_shared<CountingListener>(context);
  CountingListener& listener = *listening;
  InputSignal signal;
  const InputSignal::Generation seen = signal.generation();
  signal.ring();
  EXPECT_FALSE(signal.listen(listening, seen));
  EXPECT_TRUE(signal.listen(listening, signal.generation()));
  EXPECT_TRUE(signal.forget(listener));
  signal.ring();
  context.run();
  EXPECT_EQ(listener.rings, 0);
}

// A listener the signal has rung stays alive until its call has run, even when its owner let go.
TEST(InputSignalTest, ARungListenerLivesUntilItsCallHasRun) {
  asio::io_context context;
  auto listening = std::make_shared<CountingListener>(context);
  const std::weak_ptr<CountingListener> watched = listening;
  InputSignal signal;
  ASSERT_TRUE(signal.listen(listening, signal.generation()));
  signal.ring();
  listening.reset();
  EXPECT_FALSE(watched.expired());
  context.run();
  EXPECT_TRUE(watched.expired());
}

// A ring from another thread reaches the listener once, on the listener's own context, and
// takes it off: forgetting it then says its call is on the way.
TEST(InputSignalTest, RingPostsOneCallToTheListenersContextAndForgetsIt) {
  asio::io_context context;
  auto listening = std::make_shared<CountingListener>(context);
  CountingListener& listener = *listening;
  InputSignal signal;
  ASSERT_TRUE(signal.listen(listening, signal.generation()));
  std::thread ringer([&] {
    signal.ring();
    signal.ring();
  });
  ringer.join();
  EXPECT_FALSE(signal.forget(listener));
  EXPECT_EQ(listener.rings, 0);
  context.run();
  EXPECT_EQ(listener.rings, 1);
  EXPECT_EQ(listener.rung_at, 1u);
  EXPECT_TRUE(listener.ran_on_context);
  EXPECT_EQ(signal.generation(), 2u);
}

}  // namespace
}  // namespace device_service
