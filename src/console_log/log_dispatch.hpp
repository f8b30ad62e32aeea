#pragma once

// Where log_message sends a record: to an active capture, else to the installed logger, else nowhere.

#include "console_log/log.hpp"

namespace console_log::detail {

class RecordSink {
 public:
  virtual void accept(const LogRecord& record) noexcept = 0;

 protected:
  ~RecordSink() = default;
};

// One-time and thread-safe: the first call installs `logger` for the rest of the process and sets
// log_max_level to `limit`; every later call returns false and changes nothing.
bool install_logger(RecordSink& logger, LevelLimit limit) noexcept;

// Sends every record to `capture` (nullptr: back to the logger) and returns the capture it replaces.
// When it returns, no record is still being handed to the replaced capture.
RecordSink* swap_capture(RecordSink* capture) noexcept;

}  // namespace console_log::detail
