#pragma once

// tapwick-type's command line, and the control lines it sends. Pure, so the tests need no server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace type_client {

inline constexpr std::string_view default_socket = "/run/tapwick/control";

enum class Mode { text, keys, standard_input, script, help, version };

struct Invocation {
  Mode mode = Mode::standard_input;
  std::string socket;             // --socket, else TAPWICK_CONTROL, else the default
  std::optional<std::string> delay;   // sent as "pace" first
  std::optional<std::string> layout;  // sent as "layout" first
  std::string script;                 // --script: a file, or "-" for standard input
  std::vector<std::string> words;  // the text's words, or the chords
};

// The command line after the program's name; a usage error is its text.
[[nodiscard]] std::expected<Invocation, std::string> parse_arguments(const std::vector<std::string>& arguments,
                                                                     std::optional<std::string_view> control_variable);

[[nodiscard]] std::string usage_text();

// "type" lines that type the text exactly, Enter after it when asked; each within the server's limit,
// and no UTF-8 character split between two.
[[nodiscard]] std::vector<std::string> type_lines(std::string_view text, bool enter_after);
// "keys" lines that press the chords in turn; each within the server's limit.
[[nodiscard]] std::vector<std::string> keys_lines(const std::vector<std::string>& chords);

}  // namespace type_client
