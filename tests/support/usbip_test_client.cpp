#include "support/usbip_test_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <variant>

#include "client_wire/layout.hpp"

namespace tapwick::testing {

namespace {

// No reply of a keyboard server comes near these; a larger size means the stream is out of step.
constexpr std::uint32_t most_devices = 1024;
constexpr std::uint32_t most_reply_data = 64 * 1024;

// The steady clock keeps a change of the wall clock from stretching or cutting a wait.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

// A reset shows as ECONNRESET, and a write after the connection has ended can show as EPIPE, so
// both count as the server's closing.
IoFailure failure_of(int error) {
  return error == ECONNRESET || error == EPIPE ? IoFailure::closed : IoFailure::failed;
}

// A dotted IPv4 address in network byte order.
std::expected<std::uint32_t, std::string> network_address_of(const std::string& ipv4_address) {
  in_addr address{};
  if (::inet_pton(AF_INET, ipv4_address.c_str(), &address) != 1) {
    return std::unexpected("not an IPv4 address: " + ipv4_address);
  }
  return address.s_addr;
}

}  // namespace

std::string_view to_string(IoFailure failure) {
  switch (failure) {
    case IoFailure::timed_out:
      return "timed out";
    case IoFailure::closed:
      return "closed by the server";
    case IoFailure::failed:
      return "socket error";
    case IoFailure::malformed:
      return "malformed reply";
  }
  return "unknown";
}

std::expected<UsbIpTestClient, std::string> UsbIpTestClient::connect(std::uint16_t port,
                                                                     std::chrono::milliseconds timeout,
                                                                     int buffer_size) {
  return connect_address(htonl(INADDR_LOOPBACK), port, timeout, buffer_size);
}

std::expected<UsbIpTestClient, std::string> UsbIpTestClient::connect_to(const std::string& ipv4_address,
                                                                        std::uint16_t port,
                                                                        std::chrono::milliseconds timeout) {
  const auto address = network_address_of(ipv4_address);
  if (!address) return std::unexpected(address.error());
  return connect_address(*address, port, timeout, 0);
}

std::expected<UsbIpTestClient, std::string> UsbIpTestClient::connect_from(const std::string& source_ipv4_address,
                                                                          std::uint16_t port,
                                                                          std::chrono::milliseconds timeout) {
  const auto source = network_address_of(source_ipv4_address);
  if (!source) return std::unexpected(source.error());
  return connect_address(htonl(INADDR_LOOPBACK), port, timeout, 0, *source);
}

// The addresses are in network byte order; a source of 0 is the one the system chooses.
std::expected<UsbIpTestClient, std::string> UsbIpTestClient::connect_address(
    std::uint32_t network_address, std::uint16_t port, std::chrono::milliseconds timeout, int buffer_size,
    std::uint32_t network_source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  UsbIpTestClient client(fd, timeout);
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    if (buffer_size > 0 && ::setsockopt(fd, SOL_SOCKET, option, &buffer_size, sizeof buffer_size) != 0) {
      return std::unexpected(std::string("socket buffer size: ") + std::strerror(errno));
    }
  }
  if (network_source != 0) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = network_source;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      return std::unexpected(std::string("bind: ") + std::strerror(errno));
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = network_address;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(std::string("connect: ") + std::strerror(errno));
  }
  // Requests go out at once, as the Linux client sends them.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("O_NONBLOCK: ") + std::strerror(errno));
  }
  return client;
}

UsbIpTestClient::UsbIpTestClient(UsbIpTestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_) {}

UsbIpTestClient& UsbIpTestClient::operator=(UsbIpTestClient&& other) noexcept {
  // Without this test, assigning a client to itself would close its own connection.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
  }
  return *this;
}

UsbIpTestClient::~UsbIpTestClient() {
  close();
}

// Polls again with the time left after a signal, so interruptions do not lengthen the wait. It
// returns false for a failed poll as well as for a passed deadline, and callers report both as a
// timeout.
bool UsbIpTestClient::wait_ready(short events, std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts to whole milliseconds, so with 0.9 ms left this already counts as expired.
    if (left.count() <= 0) return false;
    pollfd entry{.fd = fd_, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // An error or hang-up also makes poll return above 0. The caller's next send or recv then
    // reports what happened.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// One deadline covers all the bytes, however many partial sends they take. After a failure some of
// them may already be on their way, so the stream may end inside a request.
std::expected<void, IoFailure> UsbIpTestClient::send(std::span<const std::uint8_t> bytes) {
  const auto deadline = deadline_after(timeout_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to an ended connection into EPIPE, where SIGPIPE would end the
    // test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!wait_ready(POLLOUT, deadline)) return std::unexpected(IoFailure::timed_out);
    } else {
      return std::unexpected(failure_of(errno));
    }
  }
  return {};
}

// Returns all the bytes or an error: what had arrived before a failure is dropped, so the stream
// cannot be picked up again at a known place. A count of 0 succeeds without touching the socket.
std::expected<Bytes, IoFailure> UsbIpTestClient::read_exact(std::size_t count) {
  const auto deadline = deadline_after(timeout_);
  Bytes bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::recv(fd_, bytes.data() + filled, count - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return std::unexpected(IoFailure::closed);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!wait_ready(POLLIN, deadline)) return std::unexpected(IoFailure::timed_out);
    } else {
      return std::unexpected(failure_of(errno));
    }
  }
  return bytes;
}

// Grows the reply in steps, since its full length is known only once its first fields are in. Each
// step calls read_exact with a fresh deadline, so the timeout bounds a step and not the sum of
// them.
std::expected<Bytes, IoFailure> UsbIpTestClient::read_framed(
    client_wire::Framing (*frame)(std::span<const std::uint8_t>)) {
  Bytes reply;
  for (;;) {
    const client_wire::Framing framing = frame(reply);
    if (std::holds_alternative<client_wire::Malformed>(framing)) return std::unexpected(IoFailure::malformed);
    const auto* complete = std::get_if<client_wire::Complete>(&framing);
    if (complete != nullptr && reply.size() >= complete->size) return reply;
    // Both sizes are totals from the start of the reply, so the bytes already held are subtracted.
    // If frame asks for 48 bytes and then reports a whole of 56, the reads are 48 and 8. A
    // NeedMore must ask for more than it was given, or the loop would not advance.
    const std::size_t wanted =
        complete != nullptr ? complete->size : std::get<client_wire::NeedMore>(framing).at_least;
    auto more = read_exact(wanted - reply.size());
    if (!more) return std::unexpected(more.error());
    reply.insert(reply.end(), more->begin(), more->end());
  }
}

std::expected<Bytes, IoFailure> UsbIpTestClient::read_devlist_reply() {
  // A lambda without captures converts to the plain function pointer that read_framed takes. The
  // limit can be used inside because it is a constant.
  return read_framed([](std::span<const std::uint8_t> bytes) {
    return client_wire::frame_devlist_reply(bytes, most_devices);
  });
}

std::expected<Bytes, IoFailure> UsbIpTestClient::read_import_reply() {
  return read_framed(client_wire::frame_import_reply);
}

std::expected<SubmitReply, IoFailure> UsbIpTestClient::read_submit_reply() {
  auto bytes = read_framed([](std::span<const std::uint8_t> bytes) {
    return client_wire::frame_submit_reply(bytes, most_reply_data);
  });
  if (!bytes) return std::unexpected(bytes.error());
  SubmitReply reply{client_wire::submit_reply_header(*bytes), {}};
  // The framing has made sure that the whole header is there, so what lies behind it is the data,
  // possibly none.
  reply.data.assign(bytes->begin() + client_wire::urb_header_size, bytes->end());
  return reply;
}

// The request must not be empty, since the batch grows only by copies of it. A 48-byte request
// gives 1366 copies, 65568 bytes. A socket error also ends the flood and returns the count so far,
// so the result alone does not tell a full socket from a broken one.
std::size_t UsbIpTestClient::send_until_full(std::span<const std::uint8_t> request,
                                             std::chrono::milliseconds patience) {
  // Copies of the request, many to a send, so the flood is not slowed by one call per request.
  Bytes batch;
  while (batch.size() < 64 * 1024) batch.insert(batch.end(), request.begin(), request.end());
  std::size_t total = 0;
  std::size_t offset = 0;
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t sent = ::send(fd_, batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL);
    if (sent > 0) {
      total += static_cast<std::size_t>(sent);
      // The next send goes on where this one stopped, even inside a request, so the server sees an
      // unbroken row of whole requests. At the end of the batch the offset wraps to 0.
      offset = (offset + static_cast<std::size_t>(sent)) % batch.size();
      last_progress = std::chrono::steady_clock::now();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // Poll may report room that send then refuses: the time without progress decides.
      const auto give_up = last_progress + patience;
      if (!wait_ready(POLLOUT, give_up)) return total;
      // Keeps the loop from spinning while poll reports room and send refuses it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      return total;
    }
  }
}

// A reset counts as an end too. A byte that does arrive is consumed, so no reply can be read in
// step after a false result of that kind.
bool UsbIpTestClient::ended_by_server() {
  const auto deadline = deadline_after(timeout_);
  for (;;) {
    std::uint8_t byte = 0;
    const ssize_t got = ::recv(fd_, &byte, 1, 0);
    if (got == 0) return true;
    if (got > 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return failure_of(errno) == IoFailure::closed;
    if (!wait_ready(POLLIN, deadline)) return false;
  }
}

// Returns 0 when the socket has no address to give, as after close.
std::uint16_t UsbIpTestClient::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

void UsbIpTestClient::reset() {
  if (fd_ < 0) return;
  const linger abortive{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close();
}

// Can be called again at no cost: the descriptor is swapped for -1 first, so a later close or the
// destructor does not close a number that the system may have given to another file.
void UsbIpTestClient::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace tapwick::testing
