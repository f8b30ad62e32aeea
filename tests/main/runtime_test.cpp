#include "main/runtime.hpp"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <future>
#include <optional>

#include <asio/post.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace tapwick {
namespace {

#if defined(__linux__)
// taskset and a cgroup's cpuset narrow the mask, not the machine's count.
TEST(WorkerCountTest, DefaultsToTheProcessorsTheProcessMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(worker_count(std::nullopt), static_cast<std::size_t>(CPU_COUNT(&allowed)));

  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const auto narrowed = worker_count(std::nullopt);
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(narrowed, 1u);
}
#else
TEST(WorkerCountTest, DefaultsToTheProcessorCountAtLeastOne) {
  EXPECT_GE(worker_count(std::nullopt).value(), 1u);
}
#endif

TEST(WorkerCountTest, AcceptsPositiveWholeNumbersOnly) {
  EXPECT_EQ(worker_count("1"), 1u);
  EXPECT_EQ(worker_count("16"), 16u);
  EXPECT_EQ(worker_count("1024"), 1024u);
  for (std::string_view bad : {"", "0", "-1", "+2", " 2", "2 ", "2x", "1025", "99999999999999999999999"}) {
    const auto count = worker_count(bad);
    ASSERT_FALSE(count.has_value()) << bad;
    EXPECT_NE(count.error().find("TAPWICK_WORKER_THREADS"), std::string::npos);
  }
}

TEST(RuntimeTest, MainContextRunsOnTheCallingThreadAndWorkOnTheWorkers) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  std::promise<std::thread::id> worker;
  asio::post((*runtime)->first_worker(), [&] { worker.set_value(std::this_thread::get_id()); });
  std::thread::id main_thread;
  asio::post((*runtime)->main_context(), [&] { main_thread = std::this_thread::get_id(); });
  (*runtime)->run_main();
  EXPECT_EQ(main_thread, std::this_thread::get_id());
  // get() waits until the worker has run its handler, so it does not matter which of the two
  // handlers runs first.
  EXPECT_NE(worker.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace tapwick
