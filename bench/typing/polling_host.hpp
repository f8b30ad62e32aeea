#pragma once

// A host that has imported a keyboard and polls it for ever over loopback, one poll at a time, on
// a thread of its own, noting when each report with a key down arrives.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load/lockstep_client.hpp"

namespace typing_bench {

class PollingHost {
 public:
  using Clock = std::chrono::steady_clock;
  struct Key {
    Clock::time_point arrived;
    std::uint8_t modifiers;
    std::uint8_t usage;
  };

  explicit PollingHost(usbip_load::BlockingConnection connection);
  PollingHost(const PollingHost&) = delete;
  PollingHost& operator=(const PollingHost&) = delete;
  ~PollingHost();

  // Waits until `count` keys have arrived or `timeout` passed; the keys so far.
  std::vector<Key> wait_for(std::size_t count, Clock::duration timeout);
  void forget_keys();
  [[nodiscard]] std::string failure();

 private:
  void poll();

  usbip_load::BlockingConnection connection_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Key> keys_;  // guarded by mutex_
  std::string failure_;    // guarded by mutex_
  std::thread thread_;
};

// The usage of a lower-case letter on the US layout.
[[nodiscard]] inline std::uint8_t usage_of(char letter) {
  return static_cast<std::uint8_t>(0x04 + (letter - 'a'));
}

}  // namespace typing_bench
