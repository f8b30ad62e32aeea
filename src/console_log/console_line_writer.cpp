/*
 * Sends each line to the console either as it is or through the attribute translation. Only a
 * coloured line that passes the terminal test touches the console modes. No outcome is remembered,
 * so the test and the mode switch run again for each coloured line.
 */
#include "console_log/console_line_writer.hpp"

#include "console_log/attribute_translation.hpp"

namespace console_log {

namespace {

bool is_digit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}

}  // namespace

bool names_pseudo_terminal(std::wstring_view pipe_name) {
  if (pipe_name.starts_with(L'\\')) pipe_name.remove_prefix(1);
  if (!pipe_name.starts_with(L"msys-") && !pipe_name.starts_with(L"cygwin-")) return false;
  // A "-pty" without a digit does not end the search: in "msys-ptyx-pty0" the match at 4 is
  // followed by "x", the one at 9 by "0".
  for (auto at = pipe_name.find(L"-pty"); at != std::wstring_view::npos;
       at = pipe_name.find(L"-pty", at + 1)) {
    if (at + 4 < pipe_name.size() && is_digit(pipe_name[at + 4])) return true;
  }
  return false;
}

bool is_terminal(ConsoleApi& console) {
  if (console.line_mode()) return true;
  const auto name = console.line_pipe_name();
  return name && names_pseudo_terminal(*name);
}

bool enable_escape_processing(ConsoleApi& console) {
  const auto enable = [&](StandardStream stream) {
    const auto mode = console.mode(stream);
    // The bit is added to the mode just read, so the other mode bits survive.
    return mode && console.set_mode(stream, *mode | virtual_terminal_processing);
  };
  if (!enable(StandardStream::Output)) return false;
  return console.standard_streams_shared() || enable(StandardStream::Error);
}

void write_console_line(ConsoleApi& console, std::string_view line, bool coloured,
                        const EnvironmentReader& environment) {
  if (!coloured || !is_terminal(console) || enable_escape_processing(console)) {
    console.write(line);
    return;
  }
  // Read for each line: a terminal emulator that reads escape sequences itself says so in TERM.
  const auto term = environment("TERM");
  // An unset TERM goes on to the translation, like "dumb" and "cygwin".
  if (term && *term != "dumb" && *term != "cygwin") {
    console.write(line);
    return;
  }
  write_translated(line, console);
}

}  // namespace console_log
