/*
 * Sends messages to a service manager as datagrams over a Unix socket. notify_from_environment
 * reads the address, has NotifySocket::open check it and make the socket, and wraps that in a
 * callable. The socket is never connected: send builds the target address each time from the
 * stored bytes, relying on open having refused those that are empty or too long.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "console_log/environment.hpp"
#include "main/process.hpp"
#include "main/systemd/notify_socket.hpp"

namespace tapwick {

std::expected<NotifySocket, std::string> NotifySocket::open(std::string_view address) {
  std::string path(address);
  // "@n" is stored as a zero byte and "n".
  if (!path.empty() && path.front() == '@') path.front() = '\0';
  if (path.empty() || (path.front() != '/' && path.front() != '\0')) {
    return std::unexpected(fmt::format("'{}' is neither an absolute path nor an abstract name", address));
  }
  // A path that fills sun_path exactly is accepted, though it leaves no room for a terminating
  // zero.
  if (path.size() > sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(fmt::format("'{}' is longer than a socket address can be", address));
  }
  const int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return std::unexpected(std::system_category().message(errno));
  return NotifySocket(descriptor, std::move(path));
}

// The source is left with -1, so only the new owner closes the descriptor.
NotifySocket::NotifySocket(NotifySocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), address_(std::move(other.address_)) {}

NotifySocket::~NotifySocket() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::error_code NotifySocket::send(std::string_view message) const noexcept {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::memcpy(target.sun_path, address_.data(), address_.size());
  // An abstract name is exactly its bytes; a path is followed by its terminating zero where it fits.
  const bool terminated = address_.front() != '\0' && address_.size() < sizeof(target.sun_path);
  // After the offset, the path "/run/n" counts 6 bytes and its zero, 7 in all; the abstract "@n"
  // counts 2.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (terminated ? 1 : 0));
  for (;;) {
    const ssize_t sent = ::sendto(descriptor_, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&target), length);
    if (sent >= 0) return {};
    if (errno != EINTR) return {errno, std::system_category()};
  }
}

std::optional<Notify> notify_from_environment() {
  const auto address = console_log::environment_variable(notify_socket_variable);
  if (!address) return std::nullopt;
  auto socket = NotifySocket::open(*address);
  if (!socket) {
    write_stderr(
        fmt::format("tapwick: cannot tell the service manager anything: NOTIFY_SOCKET {}\n", socket.error()));
    return std::nullopt;
  }
  // std::function needs a copyable callable and NotifySocket can only be moved, so copies share
  // one socket, closed with the last of them.
  auto shared = std::make_shared<const NotifySocket>(std::move(*socket));
  return Notify([shared](std::string_view message) { static_cast<void>(shared->send(message)); });
}

}  // namespace tapwick
