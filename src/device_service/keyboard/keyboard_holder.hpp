#pragma once

// Which host holds the keyboard and since when, as the control socket tells it. Kept in a fixed
// buffer, so that noting it never allocates under the keyboard's lock.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace device_service {

class KeyboardHolder {
 public:
  KeyboardHolder() = default;
  // An address longer than the buffer (none that a peer's address and port makes) is cut short.
  KeyboardHolder(std::string_view host, std::chrono::system_clock::time_point since) noexcept
      : size_(std::min(host.size(), capacity)), since_(since) {
    std::copy_n(host.begin(), size_, text_.begin());
  }

  // "192.0.2.15:50712", or empty when the address could not be had.
  [[nodiscard]] std::string_view host() const noexcept { return {text_.data(), size_}; }
  [[nodiscard]] std::chrono::system_clock::time_point since() const noexcept { return since_; }

 private:
  // "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535" fits.
  static constexpr std::size_t capacity = 56;
  std::array<char, capacity> text_{};
  std::size_t size_ = 0;
  std::chrono::system_clock::time_point since_{};
};

}  // namespace device_service
