/*
 * Reads a process's CPU time, memory and descriptor count from Linux's /proc. sample_server takes
 * one snapshot and stops early if the CPU fields can't be read, while RssWatch runs a thread that
 * keeps the highest resident size it has seen until the object is destroyed.
 */
#include "load/server_sampler.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace usbip_load {

namespace {

// Fields 14 and 15 of /proc/<pid>/stat, after the command name in parentheses, which may hold blanks.
bool read_cpu(pid_t pid, ServerSample& sample) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return false;
  // Skips the parenthesis and the blank, so the stream starts at field 3; the loop drops fields 3
  // to 13 and the next read is field 14.
  std::istringstream fields(line.substr(name_end + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  if (!(fields >> utime >> stime)) return false;
  const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // Multiplying first keeps fractions of a second: 250 ticks at 100 per second give 2,500,000.
  sample.cpu_us = (utime + stime) * 1'000'000 / ticks_per_second;
  return true;
}

// Sums the threads listed now, so the time of threads that have already exited is not in it. One
// that exits between listing and opening is skipped.
void read_live_cpu(pid_t pid, ServerSample& sample) {
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && task != end; task.increment(error)) {
    std::ifstream schedstat(task->path() / "schedstat");
    std::uint64_t on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) sample.live_cpu_ns += on_cpu_ns;
  }
}

void read_memory(pid_t pid, ServerSample& sample) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) sample.rss_kib = std::stoull(line.substr(6));
    if (line.starts_with("VmHWM:")) sample.hwm_kib = std::stoull(line.substr(6));
  }
}

std::uint64_t count_descriptors(pid_t pid) {
  std::error_code error;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

ServerSample sample_server(pid_t pid) {
  ServerSample sample;
  sample.alive = read_cpu(pid, sample);
  if (!sample.alive) return sample;
  read_live_cpu(pid, sample);
  read_memory(pid, sample);
  sample.descriptors = count_descriptors(pid);
  return sample;
}

RssWatch::RssWatch(pid_t pid)
    : pid_(pid), sampler_([this] {
        // The thread starts while the object is still being built, so stop_ and peak_kib_ have to
        // be initialised before sampler_.
        while (!stop_.load(std::memory_order_relaxed)) {
          ServerSample sample;
          read_memory(pid_, sample);
          if (sample.rss_kib > peak_kib_.load(std::memory_order_relaxed)) {
            peak_kib_.store(sample.rss_kib, std::memory_order_relaxed);
          }
          // A peak shorter than this pause can be missed, and the destructor may wait this long in
          // join.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }) {}

RssWatch::~RssWatch() {
  stop_.store(true, std::memory_order_relaxed);
  sampler_.join();
}

}  // namespace usbip_load
