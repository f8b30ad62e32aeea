#include "console_log/console_logger.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "console_log/control_stripper.hpp"
#include "console_log/journal_stream.hpp"
#include "console_log/line_format.hpp"

namespace console_log {

namespace {

// The journal takes each line of a message as an entry of its own: every one gets the priority.
std::string_view with_priority(fmt::memory_buffer& out, std::string_view lines, std::string_view priority) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n') + 1;
    out.append(priority);
    out.append(lines.substr(0, end));
    lines.remove_prefix(end);
  }
  return std::string_view(out.data(), out.size());
}

}  // namespace

ConsoleLogger::ConsoleLogger(LogFilter filter, ColourMode colour, ConsoleOutput& output, WallClock clock,
                             bool journal_priorities)
    : filter_(std::move(filter)),
      coloured_(colour == ColourMode::Always),
      journal_priorities_(journal_priorities),
      output_(output),
      clock_(std::move(clock)) {}

void ConsoleLogger::accept(const LogRecord& record) noexcept {
  try {
    if (!filter_.admits(record)) return;
    const auto now = clock_();
    // A normal line fits the buffer's inline storage: writing it allocates nothing.
    fmt::memory_buffer line;
    format_line(line, record, now, coloured_);
    std::size_t length = line.size();
    if (!coloured_) {
      // The terminator is kept out of reach of an unfinished escape sequence in the message.
      length = strip_controls(std::span(line.data(), length - 1)) + 1;
      line[length - 1] = '\n';
    }
    std::string_view text(line.data(), length);
    fmt::memory_buffer prefixed;
    if (journal_priorities_) text = with_priority(prefixed, text, journal_priority(record.level));
    output_.write_line(text, coloured_);
  } catch (...) {
    // A line that cannot be made is lost like one that cannot be written.
  }
}

}  // namespace console_log
