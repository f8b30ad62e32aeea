#include "console_log/log_dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace console_log {

namespace {

enum class InstallState : std::uint8_t { NotInstalled, Installing, Installed };

std::atomic<InstallState> install_state{InstallState::NotInstalled};
detail::RecordSink* installed_logger = nullptr;

// Captures exist only in tests; the flag keeps the mutex off the path of a running program.
std::atomic<bool> capturing{false};
std::mutex capture_mutex;
detail::RecordSink* active_capture = nullptr;

}  // namespace

namespace detail {

bool install_logger(const std::function<LoggerToInstall()>& make) {
  auto expected = InstallState::NotInstalled;
  if (!install_state.compare_exchange_strong(expected, InstallState::Installing, std::memory_order_acquire)) {
    return false;
  }
  try {
    const LoggerToInstall made = make();
    installed_logger = &made.logger;
    install_state.store(InstallState::Installed, std::memory_order_release);
    log_max_level.store(made.limit, std::memory_order_relaxed);
    return true;
  } catch (...) {
    install_state.store(InstallState::NotInstalled, std::memory_order_release);
    throw;
  }
}

RecordSink* swap_capture(RecordSink* capture) noexcept {
  std::lock_guard lock(capture_mutex);
  RecordSink* previous = active_capture;
  active_capture = capture;
  capturing.store(capture != nullptr, std::memory_order_release);
  return previous;
}

}  // namespace detail

void log_message(const LogRecord& record) noexcept {
  if (capturing.load(std::memory_order_acquire)) {
    std::lock_guard lock(capture_mutex);
    if (active_capture != nullptr) {
      active_capture->accept(record);
      return;
    }
  }
  // A thread that does not yet see the installed state treats the logger as absent.
  if (install_state.load(std::memory_order_acquire) == InstallState::Installed) {
    installed_logger->accept(record);
  }
}

}  // namespace console_log
