#pragma once

// Tests that start the program in network namespaces of their own need root. Run by anyone else
// they skip with the reason, so a developer's run as a normal user shows no false failure.

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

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

// A fixture whose suite moves the test process into a network namespace of its own, with its
// loopback up, so the program's port 3240 belongs to the suite alone.
class OwnNetworkTest : public NeedsRootTest {
 protected:
  static void SetUpTestSuite() {
    if (!running_as_root()) return;
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "end-to-end tests need root, for a network namespace of their own";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }
};

}  // namespace tapwick::testing
