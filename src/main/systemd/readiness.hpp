#pragma once

// When the program is ready for a service manager: once every listener it opens at start listens.
// Each listener adds its condition before the first is met (the USB/IP listener, and any other
// socket the program serves); READY=1 goes out once, when the last one is met. A listener that
// cannot listen never meets its condition, so a manager waiting for readiness sees the start fail.

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tapwick {

class Readiness {
 public:
  // `ready` runs once, on the thread that meets the last condition, with no lock held.
  explicit Readiness(std::function<void()> ready) : ready_(std::move(ready)) {}

  // A new condition readiness waits for; its number is what met() takes.
  [[nodiscard]] std::size_t add();

  void met(std::size_t condition);

 private:
  std::mutex mutex_;
  std::vector<bool> met_;
  bool told_ = false;
  std::function<void()> ready_;
};

}  // namespace tapwick
