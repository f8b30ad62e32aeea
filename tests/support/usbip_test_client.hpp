#pragma once

// A plain blocking USB/IP client for tests: it sends requests, reads whole replies, and never waits
// longer than its timeout, so a server that stops answering fails a test instead of hanging it. Its
// wire code is the client's own, so it checks the server's bytes on its own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client_wire/reply_fields.hpp"
#include "client_wire/reply_framing.hpp"
#include "client_wire/requests.hpp"

namespace tapwick::testing {

using client_wire::Bytes;

// Why a read or a write did not complete.
enum class IoFailure {
  timed_out,  // nothing more arrived (or could be sent) within the timeout
  closed,     // the server ended the connection (end of stream or reset)
  failed,     // any other socket error
  malformed,  // a reply announced a size no server would send
};

std::string_view to_string(IoFailure failure);

// The requests a test sends, as the client's wire code encodes them.
using client_wire::default_devid;
using client_wire::devlist_request;
using client_wire::direction_in;
using client_wire::direction_out;
using client_wire::import_request;
using client_wire::setup_bytes;
using client_wire::SetupBytes;
using client_wire::submit_request;
using client_wire::unlink_request;

// A USBIP_RET_SUBMIT (or any 48-byte URB reply) with the data that follows it.
struct SubmitReply : client_wire::SubmitReplyHeader {
  Bytes data;  // actual_length bytes
};

class UsbIpTestClient {
 public:
  static constexpr std::chrono::milliseconds default_timeout{5000};

  // Connects to 127.0.0.1:port. A buffer size other than 0 sets the socket's receive and send
  // buffers before connecting, so that a client that stops reading backs the server up after a
  // few kilobytes instead of megabytes.
  [[nodiscard]] static std::expected<UsbIpTestClient, std::string> connect(
      std::uint16_t port, std::chrono::milliseconds timeout = default_timeout, int buffer_size = 0);
  // The same to another IPv4 address, in dotted decimal.
  [[nodiscard]] static std::expected<UsbIpTestClient, std::string> connect_to(
      const std::string& ipv4_address, std::uint16_t port,
      std::chrono::milliseconds timeout = default_timeout);
  // Connects to 127.0.0.1:port from another local IPv4 address, in dotted decimal (on Linux all of
  // 127.0.0.0/8 is local), so the server sees another host.
  [[nodiscard]] static std::expected<UsbIpTestClient, std::string> connect_from(
      const std::string& source_ipv4_address, std::uint16_t port,
      std::chrono::milliseconds timeout = default_timeout);

  UsbIpTestClient(UsbIpTestClient&& other) noexcept;
  UsbIpTestClient& operator=(UsbIpTestClient&& other) noexcept;
  UsbIpTestClient(const UsbIpTestClient&) = delete;
  UsbIpTestClient& operator=(const UsbIpTestClient&) = delete;
  ~UsbIpTestClient();

  std::expected<void, IoFailure> send(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<Bytes, IoFailure> read_exact(std::size_t count);

  // Whole replies, as raw bytes.
  [[nodiscard]] std::expected<Bytes, IoFailure> read_devlist_reply();
  [[nodiscard]] std::expected<Bytes, IoFailure> read_import_reply();
  [[nodiscard]] std::expected<SubmitReply, IoFailure> read_submit_reply();

  // Sends copies of the request until the socket has taken nothing for `patience`: the server has
  // stopped reading. A request may be left half sent. Returns the bytes sent.
  std::size_t send_until_full(std::span<const std::uint8_t> request, std::chrono::milliseconds patience);

  // Whether the server ends the connection within the timeout, with no byte arriving before.
  [[nodiscard]] bool ended_by_server();

  // How long each later read or write may wait.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // The client's own port, as the server sees it.
  [[nodiscard]] std::uint16_t local_port() const;

  // Closes with SO_LINGER 0: the server sees a reset instead of an end of stream.
  void reset();
  void close();

 private:
  UsbIpTestClient(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  [[nodiscard]] static std::expected<UsbIpTestClient, std::string> connect_address(
      std::uint32_t network_address, std::uint16_t port, std::chrono::milliseconds timeout, int buffer_size,
      std::uint32_t network_source = 0);

  // One reply, read as far as `frame` says it reaches and not a byte further.
  [[nodiscard]] std::expected<Bytes, IoFailure> read_framed(
      client_wire::Framing (*frame)(std::span<const std::uint8_t>));

  // Waits for the socket to be ready for `events` until the deadline; false when it is not.
  bool wait_ready(short events, std::chrono::steady_clock::time_point deadline) const;

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
};

}  // namespace tapwick::testing
