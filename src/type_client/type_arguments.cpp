#include "type_client/type_arguments.hpp"

#include <cstddef>

namespace type_client {

namespace {

// The server reads lines of at most 4096 bytes before the LF.
constexpr std::size_t max_line_length = 4096;

std::string escaped(char c) {
  if (c == '\\') return "\\\\";
  if (c == '\n') return "\\n";
  if (c == '\t') return "\\t";
  return std::string(1, c);
}

// Packs the pieces after the command word, none split, each line within the limit.
std::vector<std::string> pack(std::string_view command, const std::vector<std::string>& pieces,
                              std::string_view separator) {
  std::vector<std::string> lines;
  std::string line(command);
  bool empty = true;
  for (const std::string& piece : pieces) {
    const std::size_t added = (empty ? 0 : separator.size()) + piece.size();
    if (!empty && line.size() + added > max_line_length) {
      lines.push_back(std::move(line));
      line = std::string(command);
      empty = true;
    }
    if (!empty) line += separator;
    line += piece;
    empty = false;
  }
  if (!empty) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::expected<Invocation, std::string> parse_arguments(const std::vector<std::string>& arguments,
                                                       std::optional<std::string_view> control_variable) {
  Invocation invocation;
  invocation.socket = std::string(control_variable.value_or(default_socket));
  bool keys = false;
  bool options_end = false;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (options_end || !argument.starts_with("--")) {
      invocation.words.push_back(argument);
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const auto value = [&]() -> std::optional<std::string> {
      if (equals != std::string::npos) return argument.substr(equals + 1);
      if (at + 1 < arguments.size()) return arguments[++at];
      return std::nullopt;
    };
    if (argument == "--") {
      options_end = true;
    } else if (argument == "--help") {
      invocation.mode = Mode::help;
      return invocation;
    } else if (argument == "--version") {
      invocation.mode = Mode::version;
      return invocation;
    } else if (argument == "--keys") {
      keys = true;
    } else if (name == "--socket" || name == "--delay" || name == "--layout" || name == "--script") {
      auto given = value();
      if (!given || given->empty()) return std::unexpected(name + " needs a value");
      if (name == "--socket") {
        invocation.socket = std::move(*given);
      } else if (name == "--delay") {
        invocation.delay = std::move(*given);
      } else if (name == "--script") {
        invocation.script = std::move(*given);
      } else {
        invocation.layout = std::move(*given);
      }
    } else {
      return std::unexpected("unknown option " + argument);
    }
  }
  if (keys && invocation.words.empty()) return std::unexpected(std::string("--keys needs at least one chord"));
  if (!invocation.script.empty()) {
    if (keys || !invocation.words.empty()) return std::unexpected(std::string("--script takes no text or --keys"));
    invocation.mode = Mode::script;
  } else if (keys) {
    invocation.mode = Mode::keys;
  } else if (!invocation.words.empty()) {
    invocation.mode = Mode::text;
  }
  return invocation;
}

std::string usage_text() {
  return R"(Usage: tapwick-type [OPTION...] TEXT...
       tapwick-type [OPTION...] --keys CHORD...
       tapwick-type [OPTION...] --script FILE
       tapwick-type [OPTION...] < FILE

Has tapwick's keyboard type into the host that holds it.

  TEXT...            typed as a keyboard with the host's layout types it (--layout), the words
                     joined by spaces; UTF-8, with Caps Lock assumed off on the host
  --keys CHORD...    presses and releases each chord in turn: key names joined by '+',
                     as ctrl+alt+delete, alt+tab or enter
  --script FILE      runs FILE's commands in turn over one connection, one a line: type TEXT,
                     keys CHORD..., pace DURATION, layout NAME, and sleep DURATION, which
                     tapwick-type waits itself; # starts a comment; - is standard input.
                     It stops at the first that fails, naming its line
  (no argument)      types standard input line by line, each line followed by Enter
  --layout NAME      the host's keyboard layout, as de, fr, gb or ch:fr (an XKB layout, a
                     variant after a colon); else tapwick's TAPWICK_LAYOUT, else us
  --delay DURATION   a pause between one key's release and the next, as 20ms, or 0 for as fast
                     as the host polls; else tapwick's TAPWICK_PACE, else 10ms
  --socket PATH      tapwick's control socket; else TAPWICK_CONTROL, else /run/tapwick/control
  --help             this text
  --version          tapwick-type's version

Exit status, with the reason on standard error:
  0  everything was typed
  1  tapwick refused a command: an unknown key, a character not on the layout, an unknown
     layout, a line too long, too many keys waiting
  2  a usage error, or a script line that is no command (nothing of the script is run)
  3  no host holds the keyboard
  4  the host let go of the keyboard, or took no key, before the command's end
  5  tapwick could not be reached, or its connection failed mid-command
)";
}

std::vector<std::string> type_lines(std::string_view text, bool enter_after) {
  std::vector<std::string> pieces;
  pieces.reserve(text.size() + 1);
  for (const char c : text) {
    // A UTF-8 continuation byte stays with the bytes before it.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !pieces.empty()) pieces.back().push_back(c);
    else pieces.push_back(escaped(c));
  }
  if (enter_after) pieces.push_back(escaped('\n'));
  return pack("type ", pieces, "");
}

std::vector<std::string> keys_lines(const std::vector<std::string>& chords) {
  return pack("keys ", chords, " ");
}

}  // namespace type_client
