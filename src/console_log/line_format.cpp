/*
 * Builds a log line by appending pieces to the caller's buffer, which is never cleared here.
 * Colour adds only escape sequences around the brackets, time and level; the visible text is the
 * same either way. Each styled piece ends in its own reset, so target and message keep the
 * terminal's default look.
 */
#include "console_log/line_format.hpp"

#include <string_view>

#include "console_log/log_level.hpp"

namespace console_log {

namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view subtle = "\x1b[90m";

std::string_view level_style(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "\x1b[1m\x1b[31m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Debug:
      return "\x1b[34m";
    case LogLevel::Trace:
      return "\x1b[36m";
  }
  return {};
}

void append(fmt::memory_buffer& line, std::string_view text) {
  line.append(text.data(), text.data() + text.size());
}

void append_styled(fmt::memory_buffer& line, std::string_view style, std::string_view text, bool coloured) {
  if (coloured) append(line, style);
  append(line, text);
  if (coloured) append(line, reset);
}

}  // namespace

void append_timestamp(fmt::memory_buffer& line, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Whole seconds first: the day's start may lie before the earliest time the clock can hold.
  const auto second = floor<seconds>(now);
  // Rounding down, not towards zero, keeps the time of day from being negative before 1970: half a
  // second before the epoch becomes second -1, on day -1, at 23:59:59.
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  fmt::format_to(fmt::appender(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                 time.minutes().count(), time.seconds().count());
}

void format_line(fmt::memory_buffer& line, const LogRecord& record, std::chrono::system_clock::time_point now,
                 bool coloured) {
  append_styled(line, subtle, "[", coloured);
  append_timestamp(line, now);
  append(line, " ");
  // The padding to five characters lies inside the styled piece.
  const std::string_view level = level_text(record.level);
  if (coloured) append(line, level_style(record.level));
  append(line, level);
  // A four-letter level gets one space and a five-letter one none. A level text longer than five
  // characters would make substr throw.
  append(line, std::string_view("     ").substr(level.size()));
  if (coloured) append(line, reset);
  // An empty target drops its leading space as well, so the bracket follows the padded level
  // directly.
  if (!record.target.empty()) {
    append(line, " ");
    append(line, record.target);
  }
  append_styled(line, subtle, "]", coloured);
  append(line, " ");
  std::string_view rest = record.message;
  // Later lines of a message are indented by four spaces: "a\nb" is written as "a\n    b". A
  // message ending in a line feed therefore leaves a last line of just the indent.
  for (auto at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
    append(line, rest.substr(0, at + 1));
    append(line, "    ");
    rest.remove_prefix(at + 1);
  }
  append(line, rest);
  // ConsoleLogger::accept relies on this final byte: it strips controls from everything before it
  // and then puts the line feed back.
  append(line, "\n");
}

}  // namespace console_log
