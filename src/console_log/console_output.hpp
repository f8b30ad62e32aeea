#pragma once

// The stream log lines go to. One implementation file per platform.

#include <memory>
#include <optional>
#include <string_view>

#include "console_log/journal_stream.hpp"

namespace console_log {

class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;

  [[nodiscard]] virtual bool is_terminal() const noexcept = 0;

  // The open file's device and inode, where the platform has them.
  [[nodiscard]] virtual std::optional<StreamIdentity> identity() const noexcept { return std::nullopt; }

  // Writes one whole line under the process-wide standard-error lock, so lines of different threads
  // never mix. `coloured` lines carry escape sequences that the platform may have to make work on a
  // console. A line that cannot be written is lost.
  virtual void write_line(std::string_view line, bool coloured) noexcept = 0;
};

// An output on the stream open as `descriptor` (2 is standard error).
[[nodiscard]] std::unique_ptr<ConsoleOutput> open_console_output(int descriptor);

// The process's standard error, for its whole life.
[[nodiscard]] ConsoleOutput& standard_error_output();

}  // namespace console_log
