/*
 * Drives the console writer against a FakeConsole and compares the exact sequence of console
 * calls. A coloured line bound for a terminal is either written unchanged, once escape sequences
 * are known to work, or translated into attribute changes between plain writes. Which path is
 * taken depends on the mode switch being accepted, on redirection and on TERM. The later tests
 * cover the question asked first, whether the line goes to a terminal at all.
 */
#include "console_log/console_line_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_console.hpp"
#include "fake_environment.hpp"

namespace console_log {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string line = "\x1b[33mWARN \x1b[0m m\n";
// Yellow replaces only the foreground digit: 0x71 becomes 0x76, keeping background 7. The reset
// brings back the starting 0x71 rather than a fixed default, and the escape codes themselves are
// never written.
const std::vector<std::string> translated{"attributes 0x76", "write WARN ", "attributes 0x71", "write  m\n"};

// Standard output and error on two consoles whose other mode bits must survive the switch.
FakeConsole two_consoles() {
  // Switching on escape sequences adds bit 0x4 alone, so 0x1f3 must become 0x1f7 and 0x3 must
  // become 0x7. A writer that set a constant mode would lose the other bits and fail the expected
  // calls.
  FakeConsole console;
  console.output_mode = 0x1f3;
  console.error_mode = 0x3;
  console.line_console_mode = 0x3;
  console.attributes = 0x71;
  return console;
}

std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct SwitchCase {
  std::string name;
  // Alters a fresh two_consoles() before the write. A plain function pointer is enough because the
  // lambdas capture nothing.
  void (*arrange)(FakeConsole&);
  std::map<std::string, std::string> environment;
  std::vector<std::string> calls;
};

TEST(ConsoleLineWriterTest, ColouredLineOnATerminal) {
  // Standard output is asked first, and standard error only if output could be switched, so a
  // refusal by output leaves error without a call. A refusal by error still ends in translation,
  // although output was already switched. When output has no console mode, TERM decides:
  // xterm-256color passes the line through, while dumb, cygwin or no TERM leads to translation.
  const std::vector<SwitchCase> cases{
      {"both switched on: unchanged",
       [](FakeConsole&) {},
       {},
       {"get Output", "set Output 0x1f7", "get Error", "set Error 0x7", "write " + line}},
      {"one handle for both: switched once",
       [](FakeConsole& c) { c.shared = true; },
       {},
       {"get Output", "set Output 0x1f7", "write " + line}},
      {"standard output refuses, no TERM: translated, standard error left alone",
       [](FakeConsole& c) { c.refuses_mode.insert(StandardStream::Output); },
       {},
       concat({"get Output", "set Output 0x1f7"}, translated)},
      {"standard error refuses: translated",
       [](FakeConsole& c) { c.refuses_mode.insert(StandardStream::Error); },
       {},
       concat({"get Output", "set Output 0x1f7", "get Error", "set Error 0x7"}, translated)},
      {"redirected standard output: translated",
       [](FakeConsole& c) { c.output_mode.reset(); },
       {},
       concat({"get Output"}, translated)},
      {"redirected standard output, TERM names a terminal: unchanged",
       [](FakeConsole& c) { c.output_mode.reset(); },
       {{"TERM", "xterm-256color"}},
       {"get Output", "write " + line}},
      {"TERM dumb: translated",
       [](FakeConsole& c) { c.output_mode.reset(); },
       {{"TERM", "dumb"}},
       concat({"get Output"}, translated)},
      {"TERM cygwin: translated",
       [](FakeConsole& c) { c.output_mode.reset(); },
       {{"TERM", "cygwin"}},
       concat({"get Output"}, translated)},
      {"MSYS pseudo-terminal with TERM: unchanged",
       [](FakeConsole& c) {
         c = FakeConsole{};
         c.pipe_name = L"\\msys-1888ae32e00d56aa-pty0-to-master";
       },
       {{"TERM", "xterm"}},
       {"get Output", "write " + line}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FakeConsole console = two_consoles();
    test.arrange(console);
    write_console_line(console, line, true, fake_environment(test.environment));
    EXPECT_THAT(console.calls, ElementsAreArray(test.calls));
  }
}

TEST(ConsoleLineWriterTest, PlainLinesAndNonTerminalsTouchNoConsoleMode) {
  FakeConsole console = two_consoles();
  write_console_line(console, "plain\n", false, fake_environment({}));
  EXPECT_THAT(console.calls, ElementsAre("write plain\n"));

  // The standard streams have a console here, but the line's own destination has neither a console
  // mode nor a pipe name. The escape codes therefore go through untouched and no mode is read.
  FakeConsole file;
  file.output_mode = 0x3;
  file.attributes = 0x07;
  write_console_line(file, line, true, fake_environment({}));
  EXPECT_THAT(file.calls, ElementsAre("write " + line));
}

TEST(ConsoleLineWriterTest, TerminalIsAConsoleOrAPseudoTerminalPipe) {
  FakeConsole console;
  // Zero is a valid mode, so the test for a console must ask whether a mode exists, not whether it
  // is non-zero.
  console.line_console_mode = 0;
  EXPECT_TRUE(is_terminal(console));

  FakeConsole pipe;
  EXPECT_FALSE(is_terminal(pipe));
  pipe.pipe_name = L"\\cygwin-e022582115c10879-pty3-from-master";
  EXPECT_TRUE(is_terminal(pipe));
  pipe.pipe_name = L"\\a-pipe-of-another-program";
  EXPECT_FALSE(is_terminal(pipe));
}

TEST(ConsoleLineWriterTest, PseudoTerminalPipeNames) {
  // The name must start with msys- or cygwin-, after an optional backslash, and carry -pty
  // followed by a digit. Thus pty12 passes, while ptyx, a bare pty and a prefix found later in the
  // name, as in my-msys-, do not.
  const std::vector<std::pair<std::wstring, bool>> cases{
      {L"\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {L"\\msys-1888ae32e00d56aa-pty12-from-master", true},
      {L"\\cygwin-e022582115c10879-pty3-from-master", true},
      {L"msys-1888ae32e00d56aa-pty0-to-master", true},
      {L"\\msys-1888ae32e00d56aa-pipe-0x3", false},
      {L"\\msys-1888ae32e00d56aa-ptyx-to-master", false},
      {L"\\msys-1888ae32e00d56aa-pty", false},
      {L"\\mintty-pty0-to-master", false},
      {L"\\my-msys-1888ae32e00d56aa-pty0", false},
      {L"", false},
  };
  for (const auto& [name, expected] : cases) {
    // The names are plain ASCII, so narrowing each wide character loses nothing in the failure
    // text.
    EXPECT_EQ(names_pseudo_terminal(name), expected) << std::string(name.begin(), name.end());
  }
}

}  // namespace
}  // namespace console_log
