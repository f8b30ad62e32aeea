#pragma once

// A plain blocking USB/IP client for tests: it builds requests byte by byte, reads whole replies,
// and never waits longer than its timeout, so a server that stops answering fails a test instead
// of hanging it. It shares no code with the server, so it checks the server's bytes on its own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tapwick::testing {

using Bytes = std::vector<std::uint8_t>;

// Why a read or a write did not complete.
enum class IoFailure {
  timed_out,  // nothing more arrived (or could be sent) within the timeout
  closed,     // the server ended the connection (end of stream or reset)
  failed,     // any other socket error
  malformed,  // a reply announced a size no server would send
};

std::string_view to_string(IoFailure failure);

// Bus 1, device 2, as a Linux client forms it: not zero, so an echoed field is told from a zeroed one.
inline constexpr std::uint32_t default_devid = 0x00010002;

inline constexpr std::uint32_t direction_out = 0;
inline constexpr std::uint32_t direction_in = 1;

using SetupBytes = std::array<std::uint8_t, 8>;

// The 8 setup bytes of a control request; the three 16-bit fields are little-endian.
[[nodiscard]] SetupBytes setup_bytes(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index, std::uint16_t length);

[[nodiscard]] Bytes devlist_request();
// The bus id is sent as given: up to 32 bytes, zero bytes after it.
[[nodiscard]] Bytes import_request(std::span<const std::uint8_t> busid);
[[nodiscard]] Bytes import_request(std::string_view bus_id);
// OUT data is sent only for direction OUT; number_of_packets is 0.
[[nodiscard]] Bytes submit_request(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep,
                                   std::uint32_t transfer_buffer_length, const SetupBytes& setup,
                                   std::span<const std::uint8_t> out_data = {},
                                   std::uint32_t devid = default_devid);
// Unlinks an interrupt IN transfer: direction IN, endpoint 1.
[[nodiscard]] Bytes unlink_request(std::uint32_t seqnum, std::uint32_t unlink_seqnum,
                                   std::uint32_t devid = default_devid);

// A USBIP_RET_SUBMIT (or any 48-byte URB reply) with the data that follows it.
struct SubmitReply {
  std::uint32_t command = 0;
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  std::int32_t status = 0;  // 0 or a negative errno
  std::uint32_t actual_length = 0;
  std::uint32_t start_frame = 0;
  std::uint32_t number_of_packets = 0;
  std::uint32_t error_count = 0;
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
      std::uint32_t network_address, std::uint16_t port, std::chrono::milliseconds timeout, int buffer_size);

  // Waits for the socket to be ready for `events` until the deadline; false when it is not.
  bool wait_ready(short events, std::chrono::steady_clock::time_point deadline) const;

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
};

}  // namespace tapwick::testing
