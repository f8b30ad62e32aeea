#include "console_log/log.hpp"

#include <fmt/format.h>

namespace console_log::detail {

namespace {

// The message text of a record is formatted into a per-thread buffer that keeps its capacity.
// A record emitted while this thread is already formatting one (a formatter that logs) gets a
// fresh buffer, and so does one emitted after the thread's storage is gone.
struct MessageBuffer {
  fmt::memory_buffer text;
  bool busy = false;
  bool alive = true;
  ~MessageBuffer() { alive = false; }
};

thread_local MessageBuffer message_buffer;

void emit(fmt::memory_buffer& text, LogLevel level, std::string_view target, std::source_location location,
          fmt::string_view format, fmt::format_args args) {
  text.clear();
  fmt::vformat_to(fmt::appender(text), format, args);
  log_message(LogRecord{level, target, std::string_view(text.data(), text.size()), location});
}

}  // namespace

void log_formatted(LogLevel level, std::string_view target, std::source_location location,
                   fmt::string_view format, fmt::format_args args) {
  MessageBuffer& own = message_buffer;
  if (!own.alive || own.busy) {
    fmt::memory_buffer fresh;
    emit(fresh, level, target, location, format, args);
    return;
  }
  own.busy = true;
  struct Release {
    MessageBuffer& buffer;
    ~Release() { buffer.busy = false; }
  } release{own};
  emit(own.text, level, target, location, format, args);
}

}  // namespace console_log::detail
