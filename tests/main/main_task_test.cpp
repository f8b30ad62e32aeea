#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <stdexcept>

#include "main/program.hpp"
#include "main/runtime.hpp"

namespace tapwick {
namespace {

asio::awaitable<void> failing_main_task() {
  throw std::runtime_error("main task failed on purpose");
  co_return;
}

// The main task never ends but by an exception: that must stop the program in order, with status
// 101 and the exception's text, instead of leaving main with status 0 and no word.
TEST(MainTaskDeathTest, AnExceptionFromTheMainTaskIsAnOrderlyStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto runtime = Runtime::build(2).value();
        asio::co_spawn(runtime->main_context(), failing_main_task(),
                       [&](const std::exception_ptr& exception) { main_task_ended(exception, *runtime); });
        runtime->run_main();
      },
      ::testing::ExitedWithCode(101), "tapwick: stopped: the main task failed: main task failed on purpose");
}

}  // namespace
}  // namespace tapwick
