#include "type_client/answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace type_client {
namespace {

TEST(AnswersTest, TheExitStatusSaysWhyNothingOrNotAllWasTyped) {
  const std::vector<std::pair<std::string, int>> rows{
      {"ok", 0},
      {"ok 12", 0},
      {"error at character 3: unknown key 'dlete'", 1},
      {"error at character 1: this character is not on the layout de", 1},
      {"error too many keys waiting: at most 16384", 1},
      {"error no host holds the keyboard", 3},
      {"error 10.0.0.7:4000 holds the keyboard, not 10.0.0.5", 3},
      {"error the host let go after 1 of 3 keys", 4},
      {"error the host took no key for 5 s after 0 of 2 keys", 4},
      {"error held keys released after 60 s", 4},
      {"error a key to type is held down already: let it go first", 1},
      {"okay", 5},
      {"", 5},
  };
  for (const auto& [answer, status] : rows) EXPECT_EQ(exit_status(outcome_of(answer)), status) << answer;
}

}  // namespace
}  // namespace type_client
