#pragma once

// The TCP options of the service's own sockets: a listener that a restarted program can bind at
// once, and connections that notice a host which vanished without closing.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <system_error>

namespace device_service {

// Before bind. On POSIX the port is taken over from the connections a stopped program left in
// FIN-WAIT or TIME-WAIT; a program still listening on it keeps it. On Windows the port is held
// exclusively, as SO_REUSEADDR there would let another program bind over the listener.
[[nodiscard]] std::error_code allow_rebinding_after_restart(asio::ip::tcp::acceptor& acceptor);

// How often, and how far apart, a bind that finds the port in use is tried again.
struct BindRetry {
  int attempts = 0;
  std::chrono::milliseconds interval{0};
};

// Windows refuses an exclusively held port while connections accepted on it, the stopped
// program's included, are still active: a restart waits for them, up to the two minutes of
// Windows' TIME-WAIT. Elsewhere the port is taken over at once and a bind in use stays failed.
#ifdef _WIN32
inline constexpr BindRetry restart_bind_retry{.attempts = 120, .interval = std::chrono::seconds(1)};
#else
inline constexpr BindRetry restart_bind_retry{};
#endif

// On an accepted connection: keepalive probes after 15 s of silence, every 5 s, 3 of them, and
// 30 s at most for unacknowledged data, so the connection of a host that is gone ends within a
// minute. An option the system refuses is left at its default.
void end_when_peer_vanishes(asio::ip::tcp::socket& socket);

// The processor the connection's packets arrived on, where the system tells it (Linux); nothing
// elsewhere, or before any arrived.
[[nodiscard]] std::optional<std::size_t> incoming_processor(asio::ip::tcp::socket& socket);

}  // namespace device_service
