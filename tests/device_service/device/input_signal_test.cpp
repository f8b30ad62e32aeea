#include "device_service/device/input_signal.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <thread>

namespace device_service {
namespace {

class CountingListener final : public InputSignal::Listener {
 public:
  explicit CountingListener(asio::io_context& context) : context_(context) {}

  [[nodiscard]] asio::any_io_executor executor() override { return context_.get_executor(); }
  void rung() override {
    ++rings;
    ran_on_context = context_.get_executor().running_in_this_thread();
  }

  int rings = 0;
  bool ran_on_context = false;

 private:
  asio::io_context& context_;
};

// A ring between reading the generation and listening is not lost: listening then refuses.
TEST(InputSignalTest, RingSinceTheGenerationWasReadRefusesToListen) {
  asio::io_context context;
  CountingListener listener(context);
  InputSignal signal;
  const InputSignal::Generation seen = signal.generation();
  signal.ring();
  EXPECT_FALSE(signal.listen(listener, seen));
  EXPECT_TRUE(signal.listen(listener, signal.generation()));
  EXPECT_TRUE(signal.forget(listener));
  signal.ring();
  context.run();
  EXPECT_EQ(listener.rings, 0);
}

// A ring from another thread reaches the listener once, on the listener's own context, and
// takes it off: forgetting it then says its call is on the way.
TEST(InputSignalTest, RingPostsOneCallToTheListenersContextAndForgetsIt) {
  asio::io_context context;
  CountingListener listener(context);
  InputSignal signal;
  ASSERT_TRUE(signal.listen(listener, signal.generation()));
  std::thread ringer([&] {
    signal.ring();
    signal.ring();
  });
  ringer.join();
  EXPECT_FALSE(signal.forget(listener));
  EXPECT_EQ(listener.rings, 0);
  context.run();
  EXPECT_EQ(listener.rings, 1);
  EXPECT_TRUE(listener.ran_on_context);
  EXPECT_EQ(signal.generation(), 2u);
}

}  // namespace
}  // namespace device_service
