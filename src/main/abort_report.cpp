#include "main/abort_report.hpp"

#include <cstdlib>
#include <exception>

#include "main/orderly_stop.hpp"
#include "main/process.hpp"

namespace tapwick {

namespace {

[[noreturn]] void report_and_abort() noexcept {
  write_stderr("tapwick: aborted: ");
  // Inside a terminate handler the exception that caused it, if any, counts as caught.
  const std::exception_ptr exception = std::current_exception();
  write_stderr(exception ? exception_text(exception) : "terminate called without an exception");
  write_stderr("\n");
  std::abort();
}

}  // namespace

void install_abort_report() noexcept {
  std::set_terminate(report_and_abort);
}

}  // namespace tapwick
