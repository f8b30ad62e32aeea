#pragma once

// What the server process costs, read from /proc: CPU time of all its threads, resident memory,
// open descriptors. A watch samples the resident size in the background to catch its peak.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace usbip_load {

struct ServerSample {
  std::uint64_t cpu_us = 0;   // utime + stime of every thread, live and ended; 10-ms resolution
  // Time on a CPU of the threads alive now, to the nanosecond (schedstat): what a server that
  // spends under a millisecond a second needs. A thread that has ended no longer counts.
  std::uint64_t live_cpu_ns = 0;
  std::uint64_t rss_kib = 0;  // VmRSS
  std::uint64_t hwm_kib = 0;  // VmHWM: the peak since the process started
  std::uint64_t descriptors = 0;
  bool alive = false;
};

[[nodiscard]] ServerSample sample_server(pid_t pid);

// Samples the resident size every few milliseconds while it lives and keeps the largest.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid);
  RssWatch(const RssWatch&) = delete;
  RssWatch& operator=(const RssWatch&) = delete;
  ~RssWatch();

  [[nodiscard]] std::uint64_t peak_kib() const { return peak_kib_.load(std::memory_order_relaxed); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_kib_{0};
  std::thread sampler_;
};

}  // namespace usbip_load
