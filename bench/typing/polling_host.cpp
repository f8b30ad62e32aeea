#include "typing/polling_host.hpp"

#include <span>

#include "load/reply_checks.hpp"

namespace typing_bench {

using namespace std::chrono_literals;
using usbip_load::BlockingConnection;
using usbip_load::Bytes;

PollingHost::PollingHost(BlockingConnection connection) : connection_(std::move(connection)) {
  thread_ = std::thread([this] { poll(); });
}

PollingHost::~PollingHost() {
  stopping_ = true;
  thread_.join();
}

std::vector<PollingHost::Key> PollingHost::wait_for(std::size_t count, Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] { return keys_.size() >= count || !failure_.empty(); });
  return keys_;
}

void PollingHost::forget_keys() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

std::string PollingHost::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

void PollingHost::poll() {
  Bytes reply;
  for (std::uint32_t seqnum = 1; !stopping_; seqnum += 1) {
    std::span<const std::uint8_t> request;
    const Bytes poll_request = usbip_load::interrupt_poll_request(seqnum);
    request = poll_request;
    std::string failure;
    // A poll the keyboard holds is waited for in short steps, so the host can stop.
    while (!stopping_) {
      failure = connection_.exchange(request, usbip_load::frame_transfer_reply, reply, Clock::now() + 50ms);
      if (failure != BlockingConnection::deadline_passed) break;
      request = {};
    }
    if (stopping_) return;
    const Clock::time_point now = Clock::now();
    if (failure.empty()) failure = usbip_load::check_poll_reply(reply, seqnum);
    std::lock_guard lock(mutex_);
    if (!failure.empty()) {
      failure_ = failure;
      arrived_.notify_all();
      return;
    }
    const std::size_t header = usbip_load::urb_header_size;
    if (reply.size() == header + 8 && reply[header + 2] != 0) {
      keys_.push_back({now, reply[header], reply[header + 2]});
      arrived_.notify_all();
    }
  }
}

}  // namespace typing_bench
