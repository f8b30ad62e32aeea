#include "main/abort_report.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "main/program.hpp"
#include "main/runtime.hpp"

namespace tapwick {
namespace {

// Where a fault cannot be contained the process still ends saying why, on standard error.
TEST(AbortReportDeathTest, AnUncontainedFaultEndsTheProcessWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string line;
  };
  const std::vector<Case> cases{
      {"an exception escaping a thread",
       [] { std::thread([] { throw std::runtime_error("escaped on purpose"); }).join(); },
       "tapwick: aborted: escaped on purpose"},
      {"terminate without an exception", [] { std::terminate(); },
       "tapwick: aborted: terminate called without an exception"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          install_abort_report();
          row.fault();
        },
        ::testing::KilledBySignal(SIGABRT), row.line);
  }
}

// The report is the program's own doing: a fault nothing contains once the program has started
// ends it with the program's line, not with the C++ runtime's.
TEST(AbortReportDeathTest, TheProgramsStartInstallsTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);  // the start-up line
        const std::terminate_handler runtime_default = std::get_terminate();
        std::thread([] {
          ProgramSettings settings;
          settings.listen_address = {asio::ip::address_v4::loopback(), 0};
          run_program(settings);
        }).detach();
        // Long after the start, if the program never installs its own.
        for (int i = 0; i < 500 && std::get_terminate() == runtime_default; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "tapwick: aborted: terminate called without an exception");
}

// A worker's context is run for the life of the process; an exception out of it would leave the
// service half gone, so it stops the program in order, with the exception's text.
TEST(AbortReportDeathTest, AnExceptionOutOfAWorkerIsAnOrderlyStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_abort_report();
        auto runtime = Runtime::build(2).value();
        asio::post(runtime->first_worker(), [] { throw std::runtime_error("worker failed on purpose"); });
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      ::testing::ExitedWithCode(101), "tapwick: stopped: a worker thread failed: worker failed on purpose");
}

}  // namespace
}  // namespace tapwick
