/*
 * Ends the process after a failure: both forms of orderly_stop meet in stop_with, which reports,
 * shuts down the runtime if given one, and exits. The text of an exception passes through as a
 * view, with no string built.
 */
#include "main/orderly_stop.hpp"

#include "main/process.hpp"
#include "main/runtime.hpp"

namespace tapwick {

namespace {

// Written in pieces, so that nothing is asked of memory.
[[noreturn]] void stop_with(std::string_view message, std::string_view detail, Runtime* runtime) noexcept {
  write_stderr("tapwick: stopped: ");
  write_stderr(message);
  if (!detail.empty()) {
    write_stderr(": ");
    write_stderr(detail);
  }
  write_stderr("\n");
  // Joining the workers may take time, so the message is already out.
  if (runtime != nullptr) runtime->shutdown();
  exit_now(orderly_stop_status);
}

}  // namespace

void orderly_stop(std::string_view message, Runtime* runtime) noexcept {
  stop_with(message, {}, runtime);
}

void orderly_stop(std::string_view what_failed, const std::exception_ptr& exception,
                  Runtime* runtime) noexcept {
  stop_with(what_failed, exception_text(exception), runtime);
}

std::string_view exception_text(const std::exception_ptr& exception) noexcept {
  if (!exception) return "no exception";
  try {
    // An exception_ptr cannot be read directly; throwing it again lets the handlers sort it by
    // type.
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of an unknown type";
  }
}

}  // namespace tapwick
