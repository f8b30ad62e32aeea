#include "load/lockstep_client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace usbip_load {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to run directly after the failed call, before another library call can
// overwrite it.
std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// The keyboard is given back when the server sees the previous connection end, which may come a
// moment after that connection closed on this side.
constexpr std::chrono::seconds give_back_wait{3};
// Limits a single send or recv, not a whole exchange. A poll with a deadline waits in ::poll
// first, so it can stay held longer than these 5 seconds.
constexpr std::chrono::milliseconds io_timeout{5000};

}  // namespace

std::expected<BlockingConnection, std::string> BlockingConnection::open(std::uint16_t port,
                                                                        std::chrono::milliseconds timeout) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return std::unexpected(os_error("socket"));
  BlockingConnection connection(descriptor);
  const int on = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{.tv_sec = timeout.count() / 1000, .tv_usec = (timeout.count() % 1000) * 1000};
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_error("connect"));
  }
  return connection;
}

BlockingConnection::BlockingConnection(BlockingConnection&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), received_(std::move(other.received_)) {}

BlockingConnection::~BlockingConnection() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::string BlockingConnection::exchange(std::span<const std::uint8_t> request,
                                         Framing (*frame)(std::span<const std::uint8_t>), Bytes& reply) {
  return exchange(request, frame, reply, Clock::time_point::max());
}

std::string BlockingConnection::exchange(std::span<const std::uint8_t> request,
                                         Framing (*frame)(std::span<const std::uint8_t>), Bytes& reply,
                                         Clock::time_point deadline) {
  // send may accept just part of the request, so the rest is offered again. Without MSG_NOSIGNAL,
  // a connection closed by the server could raise SIGPIPE and end the process instead of giving an
  // error text.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t count = ::send(descriptor_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count < 0) return os_error("send");
    sent += static_cast<std::size_t>(count);
  }
  for (;;) {
    // Framing comes before reading, because bytes kept from the previous call may already hold the
    // whole reply, and recv would then wait for nothing.
    const Framing framing = frame(received_);
    if (const auto* malformed = std::get_if<Malformed>(&framing)) return malformed->reason;
    if (const auto* complete = std::get_if<Complete>(&framing);
        complete && received_.size() >= complete->size) {
      reply.assign(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(complete->size));
      // With 100 bytes received and a size of 48, the last 52 stay for the next call.
      received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(complete->size));
      return {};
    }
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that 0.3 ms left waits 1 ms; rounding down would give 0 and report the
      // deadline too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd readable{.fd = descriptor_, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
        return std::string(deadline_passed);
      }
    }
    std::uint8_t chunk[1024];
    const ssize_t count = ::recv(descriptor_, chunk, sizeof chunk, 0);
    if (count == 0) return "the server closed the connection";
    if (count < 0) return os_error("recv");
    received_.insert(received_.end(), chunk, chunk + count);
  }
}

namespace {

// Imports the keyboard, waiting a moment for an earlier connection to give it back; empty text on
// success, else why not.
std::string import_keyboard(BlockingConnection& connection, std::string_view bus_id) {
  Bytes reply;
  const Bytes import = import_request(bus_id);
  for (const auto give_up = Clock::now() + give_back_wait;;) {
    if (auto failure = connection.exchange(import, frame_import_reply, reply); !failure.empty()) return failure;
    if (check_import_reply(reply, bus_id).empty() || Clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (auto wrong = check_import_reply(reply, bus_id); !wrong.empty())
    return fmt::format("import of {}: {}", bus_id, wrong);
  return {};
}

}  // namespace

std::expected<BlockingConnection, std::string> open_attached(std::uint16_t port, std::string_view bus_id) {
  auto connection = BlockingConnection::open(port, io_timeout);
  if (!connection) return connection;
  if (auto failure = import_keyboard(*connection, bus_id); !failure.empty()) return std::unexpected(failure);
  return connection;
}

LockstepResult run_lockstep(std::uint16_t port, std::chrono::milliseconds duration) {
  LockstepResult result;
  auto connection = open_attached(port);
  if (!connection) {
    result.failure = connection.error();
    return result;
  }

  Bytes reply;
  result.latencies_ns.reserve(1'000'000);
  const auto start = Clock::now();
  const auto end = start + duration;
  for (std::uint32_t seqnum = 1;; ++seqnum) {
    const auto sent_at = Clock::now();
    if (sent_at >= end) break;
    if (auto failure = connection->exchange(device_descriptor_request(seqnum), frame_transfer_reply, reply);
        !failure.empty()) {
      result.failure = failure;
      break;
    }
    const auto answered_at = Clock::now();
    if (auto wrong = check_descriptor_reply(reply, seqnum); !wrong.empty()) {
      result.failure = wrong;
      break;
    }
    ++result.round_trips;
    result.latencies_ns.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(answered_at - sent_at).count()));
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

std::string wait_until_offered(std::uint16_t port, std::size_t keyboards) {
  std::string last;
  for (const auto give_up = Clock::now() + give_back_wait; Clock::now() < give_up;) {
    auto connection = BlockingConnection::open(port, io_timeout);
    if (!connection) return connection.error();
    Bytes reply;
    last = connection->exchange(devlist_request(), keyboards == 1 ? frame_keyboard_list : frame_lab_list,
                                reply);
    if (!last.empty()) return last;
    last = check_devlist_reply(reply, keyboards);
    if (last.empty()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "the keyboard was never offered again: " + last;
}

}  // namespace usbip_load
