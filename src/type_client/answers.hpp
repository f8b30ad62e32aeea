#pragma once

// What tapwick's answer to a line means for tapwick-type: its exit status says why a text was not
// typed, so that a script can tell a host that is not there from a key name it got wrong.

#include <string_view>

namespace type_client {

enum class Outcome {
  typed,         // 0: everything was typed
  refused,       // 1: tapwick refused the command (an unknown key, a character not on the layout, ...)
  usage,         // 2: tapwick-type's own command line or script is wrong
  no_host,       // 3: no host holds the keyboard, or not the one expected
  not_finished,  // 4: the host let go, or took no key, before the command's end; or held keys were
                 // let go for want of a command
  unreachable,   // 5: tapwick could not be reached, or went away mid-command
};

[[nodiscard]] constexpr int exit_status(Outcome outcome) noexcept {
  return static_cast<int>(outcome);
}

// An answer line: "ok", "ok N" or "error WHY".
[[nodiscard]] Outcome outcome_of(std::string_view answer) noexcept;

}  // namespace type_client
