/*
 * Drives many non-blocking connections to a loopback server from one thread through one
 * level-triggered epoll set. Each event carries a slot's index, and the slot's phase decides
 * whether the event finishes a connect or brings part of a reply. A valid reply leads to the next
 * request, to idling, or to closing and reopening, as the mode says. A slot's errors are counted
 * and close that slot alone, so the others go on. The count of connects in flight limits how many
 * slots are opened at a time.
 */
#include "load/connection_pool.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace usbip_load {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t connects_in_flight = 64;

std::string os_error(std::string_view what, int error) {
  return fmt::format("{}: {}", what, std::strerror(error));
}

}  // namespace

ConnectionPool::ConnectionPool(std::uint16_t port, PoolMode mode, std::size_t keyboards)
    : port_(port), mode_(mode), keyboards_(keyboards), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) throw std::runtime_error(os_error("epoll_create1", errno));
}

ConnectionPool::~ConnectionPool() {
  close_all();
  ::close(epoll_);
}

void ConnectionPool::close_all() {
  for (Slot& slot : slots_) close(slot);
}

void ConnectionPool::close(Slot& slot) {
  if (slot.descriptor < 0) return;
  // A slot that is still connecting gives its place back here, so the phase must be true to the
  // count whenever a slot is closed.
  if (slot.phase == Phase::connecting) --connecting_;
  ::close(slot.descriptor);  // closing also takes it out of the epoll set
  slot.descriptor = -1;
  slot.phase = Phase::closed;
}

// Only the first reason is kept, but every failure is counted. A failed slot is not reopened, in
// churn mode either.
void ConnectionPool::fail(Slot& slot, std::string reason) {
  ++figures_.failures;
  if (figures_.first_failure.empty()) figures_.first_failure = std::move(reason);
  close(slot);
}

void ConnectionPool::open(std::uint32_t index) {
  Slot& slot = slots_[index];
  slot.phase = Phase::closed;
  slot.served = false;
  slot.received = 0;
  // The room a list of one keyboard has always had, and a little more than a longer list needs.
  slot.bytes.resize(std::max<std::size_t>(
      512, client_wire::devlist_header_size +
               keyboards_ * (client_wire::device_record_size + client_wire::interface_record_size) + 1));
  slot.descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The phase is still closed and nothing was added to the count of connects, so failing here
  // takes nothing from it.
  if (slot.descriptor < 0) {
    fail(slot, os_error("socket", errno));
    return;
  }
  ++figures_.connections_opened;
  const int on = 1;
  ::setsockopt(slot.descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  slot.phase = Phase::connecting;
  ++connecting_;
  if (::connect(slot.descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    fail(slot, os_error("connect", errno));
    return;
  }
  // Writability reports the end of the connect, whether it succeeded or not; on_connected tells
  // which.
  epoll_event event{.events = EPOLLIN | EPOLLOUT, .data = {.u32 = index}};
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.descriptor, &event) != 0)
    fail(slot, os_error("epoll_ctl", errno));
}

void ConnectionPool::send_request(std::uint32_t index) {
  Slot& slot = slots_[index];
  slot.received = 0;
  // The phase changes before the send: if it were still connecting, a failed send would make close
  // lower the count a second time.
  slot.phase = Phase::awaiting_reply;
  const ssize_t sent = ::send(slot.descriptor, request_.data(), request_.size(), MSG_NOSIGNAL);
  // A partial send counts as a failure too, since nothing here would send the rest later.
  if (sent != static_cast<ssize_t>(request_.size())) fail(slot, os_error("send", sent < 0 ? errno : EAGAIN));
}

void ConnectionPool::on_connected(std::uint32_t index) {
  Slot& slot = slots_[index];
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(slot.descriptor, SOL_SOCKET, SO_ERROR, &error, &size);
  // On an error the phase is still connecting, so close lowers the count; only the successful path
  // lowers it below.
  if (error != 0) {
    fail(slot, os_error("connect", error));
    return;
  }
  --connecting_;
  // Write interest is dropped, because a level-triggered set would report the writable socket at
  // every wait and the loop would spin.
  epoll_event event{.events = EPOLLIN, .data = {.u32 = index}};
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.descriptor, &event);
  send_request(index);
}

void ConnectionPool::on_readable(std::uint32_t index) {
  Slot& slot = slots_[index];
  // The buffer has at least one byte more than a full list needs, so surplus bytes are read and
  // caught below.
  const ssize_t count =
      ::recv(slot.descriptor, slot.bytes.data() + slot.received, slot.bytes.size() - slot.received, 0);
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (count < 0) {
    fail(slot, os_error("recv", errno));
    return;
  }
  if (count == 0) {
    fail(slot, slot.phase == Phase::idle ? "the server closed an idle connection"
                                         : "the server closed before replying");
    return;
  }
  if (slot.phase == Phase::idle) {
    fail(slot, "bytes arrived on an idle connection");
    return;
  }
  slot.received += static_cast<std::size_t>(count);
  const std::span<const std::uint8_t> received(slot.bytes.data(), slot.received);
  const Framing framing = keyboards_ == 1 ? frame_keyboard_list(received) : frame_lab_list(received);
  if (const auto* malformed = std::get_if<Malformed>(&framing)) {
    fail(slot, malformed->reason);
    return;
  }
  const auto* complete = std::get_if<Complete>(&framing);
  // A reply may come in pieces: the bytes stay in the slot, and the next event appends to them and
  // frames the whole again.
  if (complete == nullptr || slot.received < complete->size) return;
  if (slot.received > complete->size) {
    fail(slot, "bytes after the device list");
    return;
  }
  if (auto wrong = check_devlist_reply(received, keyboards_); !wrong.empty()) {
    fail(slot, wrong);
    return;
  }
  on_valid_reply(index);
}

void ConnectionPool::on_valid_reply(std::uint32_t index) {
  Slot& slot = slots_[index];
  ++figures_.replies;
  // Counted once per connection however many lists it gets; open clears the flag, so in churn each
  // new connection counts anew.
  if (!slot.served) ++figures_.connections_served;
  slot.served = true;
  switch (mode_) {
    case PoolMode::loop:
      if (sending_) send_request(index);
      break;
    case PoolMode::hold:
      slot.phase = Phase::idle;
      break;
    case PoolMode::churn:
      close(slot);
      if (sending_) open(index);
      break;
  }
}

PoolFigures ConnectionPool::run(std::size_t count, std::chrono::milliseconds duration) {
  close_all();
  // The old slots had to be closed first: a Slot does not close its descriptor when it is
  // replaced.
  slots_.assign(count, Slot{});
  figures_ = {};
  sending_ = true;
  std::size_t next_to_open = 0;
  bool all_open = false;
  auto start = Clock::now();
  auto last_progress = start;
  std::uint64_t progress_mark = 0;
  std::vector<epoll_event> events(256);

  for (;;) {
    // With 200 connections, 64 are started at once and the rest as earlier connects finish or
    // fail.
    while (next_to_open < count && connecting_ < connects_in_flight)
      open(static_cast<std::uint32_t>(next_to_open++));
    if (!all_open && next_to_open == count && connecting_ == 0) {
      all_open = true;
      // The clock starts again here, and loop mode also drops the replies so far, so the rate
      // leaves out the time spent connecting.
      start = Clock::now();
      if (mode_ == PoolMode::loop) figures_.replies = 0;
    }
    const auto now = Clock::now();
    // Compared for inequality, not growth, because the reset above can make the sum smaller.
    if (figures_.replies + figures_.failures != progress_mark) {
      progress_mark = figures_.replies + figures_.failures;
      last_progress = now;
    }
    // For hold the duration limits how long the run may go without progress; for the other modes
    // it is the length measured once all are open.
    if (mode_ == PoolMode::hold) {
      if (figures_.connections_served + figures_.failures >= count && next_to_open == count) break;
      if (now - last_progress > duration) break;
    } else if (all_open && now - start >= duration) {
      break;
    } else if (!all_open && now - last_progress > std::chrono::seconds(10)) {
      break;
    }

    // The 50 ms timeout lets the time limits above be checked even when no connection has an
    // event.
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
    if (ready < 0 && errno != EINTR) throw std::runtime_error(os_error("epoll_wait", errno));
    for (int i = 0; i < ready; ++i) {
      const std::uint32_t index = events[static_cast<std::size_t>(i)].data.u32;
      if (slots_[index].phase == Phase::connecting) {
        on_connected(index);
      } else if (slots_[index].descriptor >= 0) {
        on_readable(index);
      }
    }
  }
  figures_.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sending_ = false;

  if (mode_ != PoolMode::churn) {
    // Closing a slot leaves its served flag alone, so failed connections are judged rightly, and
    // slots never opened count as unserved.
    figures_.unserved = static_cast<std::uint64_t>(std::ranges::count(slots_, false, &Slot::served));
  }
  if (mode_ != PoolMode::hold) close_all();
  return figures_;
}

}  // namespace usbip_load
