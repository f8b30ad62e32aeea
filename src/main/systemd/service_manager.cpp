#include "main/systemd/service_manager.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "console_log/environment.hpp"
#include "main/process.hpp"
#include "main/runtime.hpp"

namespace tapwick {

ServiceManager::ServiceManager(std::optional<Notify> notify)
    : notify_(std::move(notify)), readiness_([this] {
        // The captured this stays valid because the mutex inside readiness_ makes the manager
        // immovable.
        if (notify_) (*notify_)("READY=1");
      }) {}

std::shared_ptr<ServiceManager> ServiceManager::connect(Runtime& runtime,
                                                        std::optional<std::chrono::milliseconds> key_pause,
                                                        std::size_t keyboards) {
  std::shared_ptr<ServiceManager> manager(new ServiceManager(notify_from_environment()));
  if (!manager->notify_) return manager;
  manager->status_ =
      std::make_shared<ServiceStatus>(runtime.main_context().get_executor(), *manager->notify_, keyboards);
  const auto interval =
      watchdog_interval(console_log::environment_variable(watchdog_usec_variable),
                        console_log::environment_variable(watchdog_pid_variable), process_id());
  if (interval) {
    const auto workers = runtime.worker_executors();
    manager->liveness_ = std::make_shared<Liveness>(workers.size());
    asio::co_spawn(runtime.main_context(),
                   run_watchdog(manager->liveness_, workers, *manager->notify_, *interval, key_pause),
                   asio::detached);
  }
  return manager;
}

void ServiceManager::listening(std::size_t listener, std::string_view address) {
  // The address is recorded first, so the facts already name the last listener when READY=1 goes
  // out.
  if (status_) status_->listening(address);
  readiness_.met(listener);
}

void ServiceManager::listener_stopped(std::string_view why) noexcept {
  // The message is sent directly, since a line from ServiceStatus waits for a timer that would not
  // fire before the exit.
  if (!notify_) return;
  try {
    // systemd reads a message of its main process before it sees that process end.
    (*notify_)(fmt::format("STATUS=tapwick: the listener stopped: {}", why));
  } catch (...) {
    // Without memory for the line, the journal still has it.
  }
  exit_now(listener_failed_status);
}

void ServiceManager::keys_typed(std::uint64_t keys) {
  if (status_) status_->keys_typed(keys);
}

void ServiceManager::key_loop_cycled() {
  if (liveness_) liveness_->key_loop_cycled();
  if (status_) status_->chord_typed();
}

}  // namespace tapwick
