#pragma once

// The USB/IP device server: the devices it offers and has lent out, the listener, and one
// coroutine per client connection.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "device_service/service/connection_activity.hpp"
#include "device_service/device/device_model.hpp"
#include "device_service/protocol/device_record.hpp"
#include "device_service/protocol/io_error.hpp"

namespace device_service {

// A served device is read-only, so connections share it without a lock of their own.
using SharedDevice = std::shared_ptr<const VirtualDevice>;

class UsbIpService {
 public:
  // Every device is offered, in the order given. Two devices with the same bus id are refused:
  // a client could import only one of them.
  [[nodiscard]] static std::expected<std::shared_ptr<UsbIpService>, std::string> with_devices(
      std::vector<VirtualDevice> devices);

  // The records of the offered devices, in list order, as one consistent snapshot.
  [[nodiscard]] std::vector<DeviceRecord> offered_records() const;
  // The same into records kept for reuse, so that a client listing again and again is answered
  // from the memory of its previous list.
  void offered_records(std::vector<DeviceRecord>& records) const;

  // Moves the first offered device with this bus id to the imported ones. All or nothing: when
  // it fails (for want of memory), the device stays offered.
  [[nodiscard]] SharedDevice import_device(std::string_view bus_id);

  // Puts an imported device back at the end of the offered list. It cannot fail, so a connection
  // ending by an exception gives its device back too.
  void give_back(const std::string& bus_id) noexcept;

  [[nodiscard]] std::vector<std::string> offered_bus_ids() const;
  [[nodiscard]] std::vector<std::string> imported_bus_ids() const;

  UsbIpService(const UsbIpService&) = delete;
  UsbIpService& operator=(const UsbIpService&) = delete;

 private:
  explicit UsbIpService(std::vector<SharedDevice> devices) : offered_devices_(std::move(devices)) {}

  // Lock order: imported_devices_ before offered_devices_. Both are held only for short
  // synchronous sections, never across a network write or any suspension.
  mutable std::shared_mutex imported_mutex_;
  std::map<std::string, SharedDevice, std::less<>> imported_devices_;
  mutable std::shared_mutex offered_mutex_;
  // Its capacity, never given back, is room for every device: a give-back never allocates.
  std::vector<SharedDevice> offered_devices_;
};

// A connection that holds no device is closed once it has completed no request for this long.
inline constexpr std::chrono::seconds default_idle_timeout{60};

// Serves one client until its connection ends: success when the client closed it, or the error
// that ended it. The connection's device is given back whenever it ends. Each completed request
// is recorded in the activity. The socket's executor must run one handler at a time (a context run
// by one thread, or a strand): a held poll is ended from the socket, a timer and the key loop's
// signal, and the coroutine must run on the same executor.
asio::awaitable<std::expected<void, IoError>> handle_connection(std::shared_ptr<UsbIpService> service,
                                                                asio::ip::tcp::socket& socket,
                                                                ConnectionActivity& activity);

// A listener on the address with a backlog of 128, or why it could not be had. A port left in
// FIN-WAIT or TIME-WAIT by a stopped program is taken over; one another program listens on is not.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, std::error_code> bind_listener(
    const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& address);

// Accepts connections for ever, each served by a coroutine of its own. The connections are dealt
// in turn to the given executors (the acceptor's own when none are given): a connection stays on
// one, so a poll's round trip wakes one thread instead of every thread of a shared pool. Each
// executor must run one handler at a time (a context run by one thread, or a strand): a
// connection and its idle watch share their state without a lock. A connection that holds no
// device is closed after idle_timeout without a completed request.
asio::awaitable<void> accept_connections(
    std::shared_ptr<UsbIpService> service, asio::ip::tcp::acceptor acceptor,
    std::vector<asio::any_io_executor> connection_executors = {},
    std::chrono::steady_clock::duration idle_timeout = default_idle_timeout);

// Binds and serves; returns only when binding fails, with the reason.
asio::awaitable<std::error_code> serve(std::shared_ptr<UsbIpService> service, asio::ip::tcp::endpoint address,
                                       std::vector<asio::any_io_executor> connection_executors = {});

}  // namespace device_service
