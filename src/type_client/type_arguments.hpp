#pragma once

// tapwick-type's command line, and the control lines it sends. Pure, so the tests need no server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace type_client {

inline constexpr std::string_view default_socket = "/run/tapwick/control";

enum class Mode { text, keys, standard_input, script, status, help, version };

struct Invocation {
  Mode mode = Mode::standard_input;
  std::string socket;             // --socket, else TAPWICK_CONTROL, else the default
  std::optional<std::string> delay;   // sent as "pace" first
  std::optional<std::string> layout;  // sent as "layout" first
  std::optional<std::string> host;    // sent as "expect" first
  std::optional<std::string> keyboard;  // sent as "keyboard" before all else
  std::string script;                 // --script: a file, or "-" for standard input
  std::vector<std::string> words;  // the text's words, or the chords
};

// The command line after the program's name; a usage error is its text.
[[nodiscard]] std::expected<Invocation, std::string> parse_arguments(const std::vector<std::string>& arguments,
                                                                     std::optional<std::string_view> control_variable);

[[nodiscard]] std::string usage_text();

// The "type" line that types the text exactly, Enter after it when asked, or why it cannot be sent:
// a text is one command, so that it is typed whole or not at all.
[[nodiscard]] std::expected<std::string, std::string> type_line(std::string_view text, bool enter_after);
// The "keys" line that presses the chords in turn, or why it cannot be sent.
[[nodiscard]] std::expected<std::string, std::string> keys_line(const std::vector<std::string>& chords);

}  // namespace type_client
