#include "type_client/type_arguments.hpp"

#include <cstddef>

namespace type_client {

namespace {

// The server reads lines of at most 65536 bytes before the CR LF.
constexpr std::size_t max_line_length = 65536;

// A raw line feed would end the control line early, so it travels as a backslash and an n. The
// backslash is doubled so that one in the text is not taken for the start of such a pair.
std::string escaped(char c) {
  if (c == '\\') return "\\\\";
  if (c == '\n') return "\\n";
  if (c == '\t') return "\\t";
  return std::string(1, c);
}

// A command is typed whole or not at all, so one too long for a line is refused before it is sent.
std::expected<std::string, std::string> within_limit(std::string line, std::string_view what) {
  if (line.size() <= max_line_length) return line;
  return std::unexpected(std::string(what) + " too long for one command: " + std::to_string(line.size()) +
                         " bytes with the command word, at most " + std::to_string(max_line_length));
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
    } else if (argument == "--status") {
      invocation.mode = Mode::status;
    } else if (name == "--socket" || name == "--delay" || name == "--layout" || name == "--script" ||
               name == "--host" || name == "--keyboard") {
      auto given = value();
      if (!given || given->empty()) return std::unexpected(name + " needs a value");
      if (name == "--socket") {
        invocation.socket = std::move(*given);
      } else if (name == "--delay") {
        invocation.delay = std::move(*given);
      } else if (name == "--script") {
        invocation.script = std::move(*given);
      } else if (name == "--host") {
        invocation.host = std::move(*given);
      } else if (name == "--keyboard") {
        invocation.keyboard = std::move(*given);
      } else {
        invocation.layout = std::move(*given);
      }
    } else {
      return std::unexpected("unknown option " + argument);
    }
  }
  if (keys && invocation.words.empty()) return std::unexpected(std::string("--keys needs at least one chord"));
  if (invocation.mode == Mode::status) {
    if (keys || !invocation.words.empty() || !invocation.script.empty()) {
      return std::unexpected(std::string("--status takes no text, --keys or --script"));
    }
  } else if (!invocation.script.empty()) {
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
       tapwick-type [--socket PATH] [--keyboard BUSID] --status

Has tapwick's keyboard type into the host that holds it.

  TEXT...            typed as a keyboard with the host's layout types it (--layout), the words
                     joined by spaces; UTF-8, with Caps Lock assumed off on the host
  --keys CHORD...    presses and releases each chord in turn: key names joined by '+',
                     as ctrl+alt+delete, alt+tab or enter
  --script FILE      runs FILE's commands in turn over one connection, one a line: type TEXT,
                     keys CHORD..., down CHORD (held until up), up [CHORD], pace DURATION,
                     layout NAME, expect ADDRESS, keyboard BUSID, status, and sleep
                     DURATION, which tapwick-type waits itself; # starts a comment; - is
                     standard input. It stops at the first that fails, naming its line
  --status           prints which host holds the keyboard and since when, the layout, the
                     pace and the keys waiting; with several keyboards, the keyboard chosen
                     and every keyboard's holder
  (no argument)      types standard input line by line, each line followed by Enter
  --layout NAME      the host's keyboard layout, as de, fr, gb or ch:fr (an XKB layout, a
                     variant after a colon); else tapwick's TAPWICK_LAYOUT, else us
  --keyboard BUSID   types into this one of tapwick's keyboards (TAPWICK_KEYBOARDS), as
                     0-0-1; else into the first, 0-0-0
  --host ADDRESS     types only while this host holds the keyboard (an IPv4 address, with
                     :PORT if need be); else into whichever host holds it
  --delay DURATION   a pause between one key's release and the next, as 20ms, or 0 for as fast
                     as the host polls; else tapwick's TAPWICK_PACE, else 10ms
  --socket PATH      tapwick's control socket; else TAPWICK_CONTROL, else /run/tapwick/control
  --help             this text
  --version          tapwick-type's version

Exit status, with the reason on standard error:
  0  everything was typed
  1  tapwick refused a command: an unknown key, a character not on the layout, an unknown
     layout or keyboard, a text too long for one command, too many keys waiting
  2  a usage error, or a script line that is no command (nothing of the script is run)
  3  no host holds the keyboard, or not the one --host names
  4  the host let go of the keyboard, or took no key, before the command's end; or
     keys a script held were let go after 60 s without a command
  5  tapwick could not be reached, or its connection failed mid-command
)";
}

std::expected<std::string, std::string> type_line(std::string_view text, bool enter_after) {
  std::string line = "type ";
  for (const char c : text) line += escaped(c);
  if (enter_after) line += escaped('\n');
  return within_limit(std::move(line), "the text is");
}

std::expected<std::string, std::string> keys_line(const std::vector<std::string>& chords) {
  std::string line = "keys";
  for (const std::string& chord : chords) line += " " + chord;
  return within_limit(std::move(line), "the chords are");
}

}  // namespace type_client
