#pragma once

// Tests that start the program in network namespaces of their own need root. Run by anyone else
// they skip with the reason, so a developer's run as a normal user shows no false failure.

#include <unistd.h>

#include <gtest/gtest.h>

namespace tapwick::testing {

inline bool running_as_root() { return ::geteuid() == 0; }

// A fixture whose tests skip unless run as root. A suite's own set-up that makes a namespace
// returns early when not root: gtest cannot skip a whole suite from there.
class NeedsRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root: the test makes a network namespace of its own";
  }
};

}  // namespace tapwick::testing
