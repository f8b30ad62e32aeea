// The Windows side of the process seam: missing standard handles and failed writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "main/process.hpp"

namespace tapwick {
namespace {

using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Puts `handle` in place of standard output for one test, and the original back after it.
class StandardOutputSwap {
 public:
  explicit StandardOutputSwap(HANDLE handle) : original_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, handle);
  }
  ~StandardOutputSwap() { ::SetStdHandle(STD_OUTPUT_HANDLE, original_); }
  StandardOutputSwap(const StandardOutputSwap&) = delete;
  StandardOutputSwap& operator=(const StandardOutputSwap&) = delete;

 private:
  HANDLE original_;
};

TEST(ProcessWindowsTest, WriteToAPipeWithoutReaderFailsWithTheSystemsText) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(::CreatePipe(&reader, &writer, nullptr, 0));
  ::CloseHandle(reader);
  StandardOutputSwap swap(writer);
  const auto written = write_stdout("Value: [4, 0, 53, 0, 0, 0, 0, 0]\n");
  ::CloseHandle(writer);
  ASSERT_FALSE(written);
  // Windows answers ERROR_NO_DATA (232), Wine ERROR_PIPE_NOT_CONNECTED (233); either way the system's
  // text comes first, with its line break trimmed.
  EXPECT_THAT(written.error(), AnyOf(EndsWith(". (os error 232)"), EndsWith(". (os error 233)")));
  EXPECT_THAT(written.error(), Not(AnyOf(HasSubstr("\r"), HasSubstr("\n"), StartsWith(" "))));
}

TEST(ProcessWindowsTest, MissingStandardOutputGetsTheNullDevice) {
  StandardOutputSwap swap(nullptr);
  ASSERT_FALSE(write_stdout("lost\n"));
  prepare_process();
  EXPECT_NE(::GetStdHandle(STD_OUTPUT_HANDLE), nullptr);
  EXPECT_TRUE(write_stdout("to the null device\n"));
  ::CloseHandle(::GetStdHandle(STD_OUTPUT_HANDLE));
}

}  // namespace
}  // namespace tapwick
