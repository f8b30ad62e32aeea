#pragma once

// Test support: while a LogCapture is alive, every level is admitted and each record handed to
// log_message is kept here instead of being filtered and written.

#include <mutex>
#include <string>
#include <vector>

#include "console_log/log.hpp"
#include "console_log/log_dispatch.hpp"

namespace console_log::testing {

struct CapturedRecord {
  LogLevel level;
  std::string target;
  std::string message;

  friend bool operator==(const CapturedRecord&, const CapturedRecord&) = default;
};

class LogCapture final : private detail::RecordSink {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<CapturedRecord> records() const;
  void clear();

 private:
  void accept(const LogRecord& record) noexcept override;

  LevelLimit previous_limit_;
  detail::RecordSink* previous_capture_;
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace console_log::testing
