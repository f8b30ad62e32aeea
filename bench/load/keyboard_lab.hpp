#pragma once

// A lab of hosts: one connection per keyboard of a server that offers several, the K-th importing
// keyboard 0-0-K and polling it as a Linux host does, one poll in flight, each answered poll
// followed at once by the next, each host on a thread of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace usbip_load {

struct LabFigures {
  std::uint64_t completions = 0;  // of every host
  std::uint64_t reports = 0;      // completions with data
  std::uint64_t pressed = 0;      // of them, reports with a key or a modifier down
  double seconds = 0;             // the longest host's time polling
  std::string failure;            // the first host's failure; empty if none
};

// Attaches every host, runs `attached` once all hold their keyboard, lets them poll for `duration`,
// and runs `finished` once every host has had its last completion, before their polls are unlinked.
[[nodiscard]] LabFigures run_lab_hosts(std::uint16_t port, std::size_t keyboards,
                                       std::chrono::milliseconds duration,
                                       const std::function<void()>& attached,
                                       const std::function<void()>& finished);

}  // namespace usbip_load
