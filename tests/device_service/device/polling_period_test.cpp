/*
 * Checks how a device speed and an endpoint's interval byte turn into a polling period, one table
 * row per case, including intervals outside the valid range.
 */
#include "device_service/device/polling_period.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace device_service {
namespace {

using namespace std::chrono_literals;

struct PeriodCase {
  std::string name;
  std::uint32_t speed;
  std::uint8_t interval;
  std::chrono::microseconds period;
};

TEST(PollingPeriodTest, FollowsTheSpeedAndRepairsOutOfRangeIntervals) {
  // High speed and above count in microframes of 125 us as a power of two: interval 10 gives 2^9 *
  // 125 us = 64 ms, and 16 gives 2^15 * 125 us = 4096 ms. Above 16 the value is read as
  // milliseconds and lowered to a power of two, so 200 becomes 128.
  const std::vector<PeriodCase> cases{
      {"high speed, the keyboard's bInterval 10", 3, 10, 64ms},
      {"high speed, shortest", 3, 1, 125us},
      {"high speed, 2^3 microframes", 3, 4, 1ms},
      {"high speed, longest", 3, 16, 4096ms},
      {"high speed, 0 is taken as 8 ms", 3, 0, 8ms},
      {"high speed, 32 is taken as milliseconds", 3, 32, 32ms},
      {"high speed, 200 is taken as milliseconds, down to a power of two", 3, 200, 128ms},
      {"super speed counts microframes too", 5, 4, 1ms},
      {"super speed plus", 6, 10, 64ms},
      {"full speed counts milliseconds", 2, 10, 10ms},
      {"full speed, longest", 2, 255, 255ms},
      {"low speed", 1, 10, 10ms},
      {"full speed, 0 is taken as 32 ms", 2, 0, 32ms},
      {"unknown speed is taken as full speed", 0, 8, 8ms},
  };
  for (const PeriodCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(polling_period(row.speed, row.interval), row.period);
  }
}

}  // namespace
}  // namespace device_service
