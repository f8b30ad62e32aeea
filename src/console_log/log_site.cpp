#include <fmt/format.h>

#include "console_log/log.hpp"

namespace console_log::detail {

void log_formatted(LogLevel level, std::string_view target, fmt::string_view format,
                   fmt::format_args args) noexcept {
  try {
    // A normal message fits the buffer's inline storage, so it is formatted without allocating;
    // a message logged while this one is formatted gets a buffer of its own on the stack.
    fmt::memory_buffer text;
    fmt::vformat_to(fmt::appender(text), format, args);
    log_message(LogRecord{level, target, std::string_view(text.data(), text.size())});
  } catch (...) {
    // A message whose formatting fails is dropped; a log site never fails its caller.
  }
}

}  // namespace console_log::detail
