/*
 * Drives init_console_logging through environment variables and checks the text that reaches
 * standard error. Each case clears the variables, sets those it needs, initialises, logs and
 * leaves with std::exit, whose code in two cases also reports whether log_max_level is as
 * expected. The patterns are anchored at both ends, so a line that should be hidden fails the
 * match.
 */
#include "console_log/logging_setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "console_log/log.hpp"

namespace console_log {
namespace {

// Installation happens once per process, so each case runs in a child process of its own.
class LoggingSetupTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program afresh for the child, so it inherits no earlier
  // installation.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  static void clear_colour_variables() {
    for (const char* name : {"TAPWICK_LOG", "TAPWICK_LOG_STYLE", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"}) {
      ::unsetenv(name);
    }
  }
};

// Neither the line logged before installation nor the second call's trace filter has an effect,
// and device_service matches no directive, so even its error is hidden.
TEST_F(LoggingSetupTest, InitPrintsWarningsThenWritesAdmittedLines) {
  EXPECT_EXIT(
      {
        clear_colour_variables();
        ::setenv("TAPWICK_LOG", "x=loud,tapwick=info", 1);
        log_error("tapwick", "before init {}", 0);
        init_console_logging();
        ::setenv("TAPWICK_LOG", "trace", 1);
        init_console_logging();
        log_info("tapwick", "shown {}", 1);
        log_debug("tapwick", "hidden {}", 2);
        log_error("device_service", "hidden {}", 3);
        std::exit(log_max_level.load() == LevelLimit::Info ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^warning: invalid logging spec 'loud', ignoring it\n"
      "\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z INFO  tapwick\\] shown 1\n$");
}

TEST_F(LoggingSetupTest, ForcedColourReachesANonTerminal) {
  EXPECT_EXIT(
      {
        clear_colour_variables();
        ::setenv("TAPWICK_LOG", "info", 1);
        ::setenv("CLICOLOR_FORCE", "1", 1);
        init_console_logging();
        log_warn("tapwick", "coloured");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\x1b\\[90m\\[\x1b\\[0m.*Z \x1b\\[33mWARN \x1b\\[0m tapwick.* coloured\n$");
}

TEST_F(LoggingSetupTest, WithoutAFilterOnlyErrorPasses) {
  EXPECT_EXIT(
      {
        clear_colour_variables();
        init_console_logging();
        log_warn("tapwick", "hidden");
        log_error("tapwick", "shown");
        std::exit(log_max_level.load() == LevelLimit::Error ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^\\[[^]]* ERROR tapwick\\] shown\n$");
}

}  // namespace
}  // namespace console_log
