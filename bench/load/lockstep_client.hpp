#pragma once

// One blocking connection that sends a request, waits for its whole reply, and only then sends
// the next: the way a host that has imported the keyboard asks it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "load/reply_checks.hpp"

namespace usbip_load {

class BlockingConnection {
 public:
  // Connects to 127.0.0.1:port with TCP_NODELAY; reads and writes give up after `timeout`.
  [[nodiscard]] static std::expected<BlockingConnection, std::string> open(std::uint16_t port,
                                                                           std::chrono::milliseconds timeout);
  BlockingConnection(BlockingConnection&& other) noexcept;
  BlockingConnection& operator=(BlockingConnection&&) = delete;
  ~BlockingConnection();

  // Sends the request and waits for the reply `frame` finds; empty text on success, else why not.
  [[nodiscard]] std::string exchange(std::span<const std::uint8_t> request,
                                     Framing (*frame)(std::span<const std::uint8_t>), Bytes& reply);
  // The same until `deadline`; past it, with no whole reply yet, the text `deadline_passed`.
  [[nodiscard]] std::string exchange(std::span<const std::uint8_t> request,
                                     Framing (*frame)(std::span<const std::uint8_t>), Bytes& reply,
                                     std::chrono::steady_clock::time_point deadline);
  static constexpr std::string_view deadline_passed = "no reply before the deadline";

 private:
  explicit BlockingConnection(int descriptor) : descriptor_(descriptor) {}

  int descriptor_;
  Bytes received_;
};

// A new connection that has imported the keyboard with `bus_id` (waiting a moment for an earlier
// connection to give it back), or why there is none.
[[nodiscard]] std::expected<BlockingConnection, std::string> open_attached(
    std::uint16_t port, std::string_view bus_id = keyboard_bus_id);

struct LockstepResult {
  std::uint64_t round_trips = 0;
  std::uint64_t reports = 0;  // polls answered with data
  std::uint64_t pressed = 0;  // of them, reports with a key or a modifier down
  double seconds = 0;
  std::vector<std::uint32_t> latencies_ns;  // one per round trip
  std::string failure;                      // the first invalid reply or I/O failure; empty if none
};

// Imports the keyboard on a new connection, then asks for the device descriptor one request at a
// time for `duration`.
[[nodiscard]] LockstepResult run_lockstep(std::uint16_t port, std::chrono::milliseconds duration);

// Waits until a device list shows all `keyboards` keyboards offered (an earlier connection may still
// hold one); empty text once it does, else why it never did.
[[nodiscard]] std::string wait_until_offered(std::uint16_t port, std::size_t keyboards = 1);

}  // namespace usbip_load
