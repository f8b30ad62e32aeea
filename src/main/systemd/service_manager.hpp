#pragma once

// What the program tells systemd when systemd runs it (NOTIFY_SOCKET set): READY=1 once every
// listener listens, a STATUS= line kept current, and watchdog pings while the program still works
// (WATCHDOG_USEC set). Outside systemd, and on Windows, every call does nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "device_service/service/attachment_observer.hpp"
#include "main/systemd/notify_socket.hpp"
#include "main/systemd/readiness.hpp"
#include "main/systemd/service_status.hpp"
#include "main/systemd/watchdog.hpp"

namespace tapwick {

class Runtime;

// Under systemd a listener that stops ends the program with this status, so that the start fails
// or the service is restarted, instead of running where no host can reach it.
inline constexpr int listener_failed_status = 1;

class ServiceManager {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID; starts the watchdog on the main thread's
  // context when it is asked for. Without a key pause no key loop runs, and the watchdog waits on
  // none.
  // The status counts the keyboards the program serves.
  [[nodiscard]] static std::shared_ptr<ServiceManager> connect(Runtime& runtime,
                                                               std::optional<std::chrono::milliseconds> key_pause,
                                                               std::size_t keyboards = 1);

  // A listener that readiness waits for; every one is added before the first listens. A listener
  // the program opens beside the USB/IP one (such as a control socket) adds its own and calls
  // listening() with it and its address ("0.0.0.0:3240", a socket's path), which the status names.
  [[nodiscard]] std::size_t add_listener() { return readiness_.add(); }
  void listening(std::size_t listener, std::string_view address);

  // Under systemd, makes why the listener stopped the status line, which outlives the process, and
  // ends the program with listener_failed_status; otherwise the program goes on without.
  void listener_stopped(std::string_view why) noexcept;

  // Each cycle of the key loop: a sign of life for the watchdog, and a chord for the status.
  void key_loop_cycled();

  // Keys typed otherwise than by the key loop (through a control socket), for the status.
  void keys_typed(std::uint64_t keys);

  // Hears of imports and releases for the status; null outside systemd.
  [[nodiscard]] std::shared_ptr<device_service::AttachmentObserver> attachment_observer() const {
    return status_;
  }

 private:
  explicit ServiceManager(std::optional<Notify> notify);

  std::optional<Notify> notify_;
  Readiness readiness_;
  std::shared_ptr<ServiceStatus> status_;
  std::shared_ptr<Liveness> liveness_;
};

}  // namespace tapwick
