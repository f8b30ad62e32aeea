#pragma once

// The process's console logger: filters each record and writes it as one line on standard error.

#include <chrono>
#include <functional>

#include "console_log/colour_decision.hpp"
#include "console_log/console_output.hpp"
#include "console_log/log_dispatch.hpp"
#include "console_log/log_filter.hpp"

namespace console_log {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class ConsoleLogger final : public detail::RecordSink {
 public:
  // `colour` is Always or Never; `output` must outlive the logger. With `journal_priorities` each line
  // begins with its syslog priority, for the journal.
  ConsoleLogger(LogFilter filter, ColourMode colour, ConsoleOutput& output, WallClock clock,
                bool journal_priorities = false);

  // Never fails: a record that cannot be formatted or written is lost.
  void accept(const LogRecord& record) noexcept override;

  [[nodiscard]] const LogFilter& filter() const noexcept { return filter_; }

 private:
  LogFilter filter_;
  bool coloured_;
  bool journal_priorities_;
  ConsoleOutput& output_;
  WallClock clock_;
};

}  // namespace console_log
