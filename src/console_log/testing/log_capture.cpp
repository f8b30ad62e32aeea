#include "console_log/testing/log_capture.hpp"

namespace console_log::testing {

// The capture is handed to the dispatcher only once its members exist: another thread may log
// the moment it is.
LogCapture::LogCapture()
    : previous_limit_(log_max_level.exchange(LevelLimit::Trace, std::memory_order_relaxed)) {
  previous_capture_ = detail::swap_capture(this);
}

LogCapture::~LogCapture() {
  detail::swap_capture(previous_capture_);
  log_max_level.store(previous_limit_, std::memory_order_relaxed);
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void LogCapture::accept(const LogRecord& record) noexcept {
  try {
    std::lock_guard lock(mutex_);
    records_.push_back({record.level, std::string(record.target), std::string(record.message)});
  } catch (...) {
    // A record that cannot be stored is lost, as a line that cannot be written would be.
  }
}

}  // namespace console_log::testing
