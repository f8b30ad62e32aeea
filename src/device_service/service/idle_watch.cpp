#include "device_service/service/idle_watch.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace device_service {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> close_when_idle(asio::ip::tcp::socket& socket, const ConnectionActivity& activity,
                                      Clock::duration idle_timeout) {
  asio::steady_timer timer(socket.get_executor());
  Clock::time_point deadline = activity.last_completed + idle_timeout;
  for (;;) {
    timer.expires_at(deadline);
    const auto [cancelled] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
    // A connection that holds a device is its host's to end (keepalive finds a host that is gone).
    const auto now = Clock::now();
    if (activity.holds_device) {
      deadline = now + idle_timeout;
    } else if (now < activity.last_completed + idle_timeout) {
      deadline = activity.last_completed + idle_timeout;
    } else {
      break;
    }
  }
  // Closing, not only cancelling, also ends a connection whose request completed just now and
  // whose coroutine has yet to resume.
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace device_service
