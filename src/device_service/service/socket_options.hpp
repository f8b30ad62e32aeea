#pragma once

// The TCP options of the service's own sockets: a listener that a restarted program can bind at
// once, and connections that notice a host which vanished without closing.

#include <asio/ip/tcp.hpp>
#include <system_error>

namespace device_service {

// Before bind. On POSIX the port is taken over from the connections a stopped program left in
// FIN-WAIT or TIME-WAIT; a program still listening on it keeps it. On Windows the port is held
// exclusively, as SO_REUSEADDR there would let another program bind over the listener.
[[nodiscard]] std::error_code allow_rebinding_after_restart(asio::ip::tcp::acceptor& acceptor);

// On an accepted connection: keepalive probes after 15 s of silence, every 5 s, 3 of them, and
// 30 s at most for unacknowledged data, so the connection of a host that is gone ends within a
// minute. An option the system refuses is left at its default.
void end_when_peer_vanishes(asio::ip::tcp::socket& socket);

}  // namespace device_service
