#pragma once

// A script for tapwick-type --script: one control command per line, run in order over one
// connection. Pure, so the tests need no server.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace type_client {

// A line sent to tapwick as it stands.
struct SendLine {
  std::string line;
};
// A pause tapwick-type waits out itself, between two commands.
struct Sleep {
  std::chrono::milliseconds pause;
};
using ScriptStep = std::variant<SendLine, Sleep>;

struct ScriptStepAt {
  std::size_t line_number;  // from 1
  ScriptStep step;
};

// The longest sleep a script may ask for.
inline constexpr std::chrono::hours longest_sleep{1};

// Every step of the script, blank lines and `#` comments left out; the first line that is not a
// command is the error, naming its line, and then nothing of the script is run.
[[nodiscard]] std::expected<std::vector<ScriptStepAt>, std::string> parse_script(std::string_view script);

}  // namespace type_client
