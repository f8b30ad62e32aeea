#include "device_service/service/socket_options.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace device_service {

namespace {

constexpr int keepalive_idle_seconds = 15;
constexpr int keepalive_interval_seconds = 5;
constexpr int keepalive_probe_count = 3;
constexpr int unacknowledged_limit_seconds = 30;

#ifdef _WIN32
// Windows' own option numbers (the Windows SDK's ws2ipdef.h), which MinGW's headers lack. A
// Windows older than 10 version 1709 refuses the keepalive ones and keeps its own defaults.
constexpr int windows_tcp_keepidle = 3;
constexpr int windows_tcp_maxrt = 5;
constexpr int windows_tcp_keepcnt = 16;
constexpr int windows_tcp_keepintvl = 17;
#endif

// Options Asio has no type for. Windows takes the value as a char pointer, POSIX as a void pointer.
template <typename Socket>
void set_int_option(Socket& socket, int level, int name, int value) {
  ::setsockopt(socket.native_handle(), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

std::error_code allow_rebinding_after_restart(asio::ip::tcp::acceptor& acceptor) {
  std::error_code error;
#ifdef _WIN32
  const BOOL exclusive = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    error = std::error_code(::WSAGetLastError(), asio::error::get_system_category());
  }
#else
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
#endif
  return error;
}

void end_when_peer_vanishes(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef _WIN32
  set_int_option(socket, IPPROTO_TCP, windows_tcp_keepidle, keepalive_idle_seconds);
  set_int_option(socket, IPPROTO_TCP, windows_tcp_keepintvl, keepalive_interval_seconds);
  set_int_option(socket, IPPROTO_TCP, windows_tcp_keepcnt, keepalive_probe_count);
  set_int_option(socket, IPPROTO_TCP, windows_tcp_maxrt, unacknowledged_limit_seconds);
#else
  set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_seconds);
  set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_seconds);
  set_int_option(socket, IPPROTO_TCP, TCP_KEEPCNT, keepalive_probe_count);
  set_int_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, unacknowledged_limit_seconds * 1000);
#endif
}

std::optional<std::size_t> incoming_processor([[maybe_unused]] asio::ip::tcp::socket& socket) {
#ifdef SO_INCOMING_CPU
  int processor = -1;
  socklen_t length = sizeof processor;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_INCOMING_CPU, &processor, &length) == 0 &&
      processor >= 0) {
    return static_cast<std::size_t>(processor);
  }
#endif
  return std::nullopt;
}

}  // namespace device_service
