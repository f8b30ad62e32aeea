#pragma once

// Where log_message sends a record: to an active capture, else to the installed logger, else nowhere.

#include <functional>

#include "console_log/log.hpp"

namespace console_log::detail {

class RecordSink {
 public:
  virtual void accept(const LogRecord& record) noexcept = 0;

 protected:
  ~RecordSink() = default;
};

struct LoggerToInstall {
  RecordSink& logger;  // serves to the end of the process
  LevelLimit limit;    // becomes log_max_level
};

// One-time and thread-safe: the first call runs make() and installs what it gives; every later call
// returns false without running it.
bool install_logger(const std::function<LoggerToInstall()>& make);

// Sends every record to `capture` (nullptr: back to the logger) and returns the capture it replaces.
// When it returns, no record is still being handed to the replaced capture.
RecordSink* swap_capture(RecordSink* capture) noexcept;

}  // namespace console_log::detail
