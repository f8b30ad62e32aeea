#include "console_log/console_logger.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "console_log/control_stripper.hpp"
#include "console_log/journal_stream.hpp"
#include "console_log/line_format.hpp"

namespace console_log {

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
    if (journal_priorities_) line.append(journal_priority(record.level));
    format_line(line, record, now, coloured_);
    std::size_t length = line.size();
    if (!coloured_) {
      // The terminator is kept out of reach of an unfinished escape sequence in the message.
      length = strip_controls(std::span(line.data(), length - 1)) + 1;
      line[length - 1] = '\n';
    }
    output_.write_line(std::string_view(line.data(), length), coloured_);
  } catch (...) {
    // A line that cannot be made is lost like one that cannot be written.
  }
}

}  // namespace console_log
