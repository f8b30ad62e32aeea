#include "main/startup_line.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tapwick {
namespace {

using console_log::StreamIdentity;

constexpr std::array<std::uint8_t, 8> chord{4, 0, 53, 0, 0, 0, 0, 0};

// A service's unit sends lines without a priority to the journal as errors: the line carries the
// info priority there, and nowhere else (a terminal, a pipe, a file a child redirected it to).
TEST(StartupLineTest, CarriesTheInfoPriorityOnlyWhereStandardOutputIsTheJournal) {
  struct Case {
    const char* name;
    std::optional<std::string_view> journal_stream;
    std::optional<StreamIdentity> stdout_identity;
    std::string expected;
  };
  const std::string plain = "Value: [4, 0, 53, 0, 0, 0, 0, 0]\n";
  const Case cases[] = {
      {"no journal stream", std::nullopt, StreamIdentity{8, 1234}, plain},
      {"the journal is standard output", "8:1234", StreamIdentity{8, 1234}, "<6>" + plain},
      {"the journal is another stream", "8:1235", StreamIdentity{8, 1234}, plain},
      {"standard output's identity unknown", "8:1234", std::nullopt, plain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startup_line(chord, c.journal_stream, c.stdout_identity), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tapwick
