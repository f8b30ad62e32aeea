#pragma once

// A service manager's end of the notification socket: a datagram socket bound to a path or, with
// a leading '@', to an abstract name, whose messages the test reads.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace tapwick::testing {

class NotifyReceiver {
 public:
  explicit NotifyReceiver(std::string address) : address_(std::move(address)) {
    descriptor_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    std::string path = address_;
    if (path.front() == '@') path.front() = '\0';
    std::memcpy(bound.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path.front() != '\0') ::unlink(path.c_str());
    if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&bound), length) != 0) {
      throw std::runtime_error("cannot bind the notification socket " + address_);
    }
  }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;
  ~NotifyReceiver() {
    ::close(descriptor_);
    if (address_.front() != '@') ::unlink(address_.c_str());
  }

  const std::string& address() const { return address_; }

  // The next message, or nothing when none comes in time.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd ready{descriptor_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t length = ::recv(descriptor_, buffer, sizeof buffer, 0);
    if (length < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
  }

  // Reads messages until one begins with `prefix` and, when given, contains `part`; that message.
  std::optional<std::string> find(const std::string& prefix, const std::string& part,
                                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      if (message && message->starts_with(prefix) && message->find(part) != std::string::npos) return message;
    }
    return std::nullopt;
  }

 private:
  std::string address_;
  int descriptor_ = -1;
};

}  // namespace tapwick::testing
