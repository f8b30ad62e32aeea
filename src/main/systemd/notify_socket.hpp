#pragma once

// systemd's notification socket: one datagram per message ("READY=1", "STATUS=...", "WATCHDOG=1")
// to the Unix socket NOTIFY_SOCKET names, a path or, with a leading '@', an abstract name. Linux
// only; elsewhere no service manager listens and nothing is sent.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tapwick {

inline constexpr const char* notify_socket_variable = "NOTIFY_SOCKET";

// Sends one message to the service manager; a message that cannot be sent is lost.
using Notify = std::function<void(std::string_view message)>;

class NotifySocket {
 public:
  // A datagram socket aimed at the address; the error says why there is none.
  [[nodiscard]] static std::expected<NotifySocket, std::string> open(std::string_view address);

  NotifySocket(NotifySocket&& other) noexcept;
  NotifySocket& operator=(NotifySocket&&) = delete;
  ~NotifySocket();

  // Never blocks: a manager that does not read loses the message, the program goes on.
  std::error_code send(std::string_view message) const noexcept;

 private:
  NotifySocket(int descriptor, std::string address) : descriptor_(descriptor), address_(std::move(address)) {}

  int descriptor_;
  std::string address_;  // as sockaddr_un's sun_path holds it: a leading zero byte for an abstract name
};

// What NOTIFY_SOCKET names, as a Notify; nothing when it is unset or the platform has no such
// socket. An address that cannot be used is said once on standard error.
[[nodiscard]] std::optional<Notify> notify_from_environment();

}  // namespace tapwick
