#include "device_service/service/connection_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "console_log/log.hpp"
#include "device_service/service/accept_errors.hpp"
#include "device_service/service/idle_watch.hpp"
#include "device_service/device/control_requests.hpp"
#include "device_service/device/input_signal.hpp"
#include "device_service/log_targets.hpp"
#include "device_service/protocol/messages.hpp"
#include "device_service/service/poll_wait.hpp"
#include "device_service/device/polling_period.hpp"
#include "device_service/protocol/reply_builders.hpp"
#include "device_service/protocol/reply_encoder.hpp"
#include "device_service/protocol/reply_writer.hpp"
#include "device_service/protocol/request_reader.hpp"
#include "device_service/device/setup_packet.hpp"
#include "device_service/service/socket_options.hpp"

namespace device_service {

using asio::ip::tcp;
using console_log::log_info;
using console_log::log_trace;
using console_log::log_warn;

constexpr auto target = service_log_target;

std::expected<std::shared_ptr<UsbIpService>, std::string> UsbIpService::with_devices(
    std::vector<VirtualDevice> devices) {
  std::vector<SharedDevice> shared;
  shared.reserve(devices.size());
  for (VirtualDevice& device : devices) {
    const bool taken = std::ranges::any_of(
        shared, [&](const SharedDevice& other) { return other->bus_id == device.bus_id; });
    if (taken) return std::unexpected(fmt::format("two devices with the bus id '{}'", device.bus_id));
    shared.push_back(std::make_shared<const VirtualDevice>(std::move(device)));
  }
  return std::shared_ptr<UsbIpService>(new UsbIpService(std::move(shared)));
}

std::vector<DeviceRecord> UsbIpService::offered_records() const {
  std::vector<DeviceRecord> records;
  offered_records(records);
  return records;
}

void UsbIpService::offered_records(std::vector<DeviceRecord>& records) const {
  std::shared_lock offered(offered_mutex_);
  records.resize(offered_devices_.size());
  for (std::size_t i = 0; i < records.size(); ++i) offered_devices_[i]->fill_device_record(records[i]);
}

SharedDevice UsbIpService::import_device(std::string_view bus_id) {
  std::unique_lock imported(imported_mutex_);
  std::unique_lock offered(offered_mutex_);
  const auto found = std::ranges::find_if(
      offered_devices_, [&](const SharedDevice& device) { return device->bus_id == bus_id; });
  if (found == offered_devices_.end()) return nullptr;
  // The map takes it first: if that fails, the list still has it.
  SharedDevice device = *found;
  imported_devices_.emplace(device->bus_id, device);
  offered_devices_.erase(found);
  return device;
}

void UsbIpService::give_back(const std::string& bus_id) noexcept {
  std::unique_lock imported(imported_mutex_);
  std::unique_lock offered(offered_mutex_);
  const auto found = imported_devices_.find(bus_id);
  if (found == imported_devices_.end()) return;
  offered_devices_.push_back(std::move(found->second));
  imported_devices_.erase(found);
}

std::vector<std::string> UsbIpService::offered_bus_ids() const {
  std::shared_lock offered(offered_mutex_);
  std::vector<std::string> ids;
  for (const SharedDevice& device : offered_devices_) ids.push_back(device->bus_id);
  return ids;
}

std::vector<std::string> UsbIpService::imported_bus_ids() const {
  std::shared_lock imported(imported_mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, device] : imported_devices_) ids.push_back(id);
  return ids;
}

namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Resource exhaustion does not clear up by retrying at once: the listener waits this long.
constexpr std::chrono::milliseconds accept_exhausted_pause{100};

// The device a connection has imported. It is given back when the connection ends, however it
// ends, and before the connection imports again.
class Claim {
 public:
  explicit Claim(std::shared_ptr<UsbIpService> service) : service_(std::move(service)) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { release(); }

  void release() {
    if (device_) service_->give_back(device_->bus_id);
    device_.reset();
  }

  void take(std::string_view bus_id) { device_ = service_->import_device(bus_id); }

  [[nodiscard]] const SharedDevice& device() const { return device_; }
  [[nodiscard]] UsbIpService& service() const { return *service_; }

 private:
  std::shared_ptr<UsbIpService> service_;
  SharedDevice device_;
};

// The bus id a request names: its bytes up to the first zero byte, or all of them.
std::string_view requested_bus_id(const OpReqImport& request) {
  const auto* bytes = reinterpret_cast<const char*>(request.busid.data());
  const auto end = std::find(bytes, bytes + request.busid.size(), '\0');
  return std::string_view(bytes, static_cast<std::size_t>(end - bytes));
}

// The records are the connection's, lent to the reply and taken back once it is written.
UsbIpReply answer(const OpReqDevlist&, Claim& claim, std::vector<DeviceRecord>& records) {
  log_trace(target, "Got OP_REQ_DEVLIST");
  claim.service().offered_records(records);
  return devlist_reply(std::move(records));
}

UsbIpReply answer(const OpReqImport& request, Claim& claim) {
  log_trace(target, "Got OP_REQ_IMPORT");
  // A connection holds one device at a time; the one it held is offered again first, so it can
  // import that same device again.
  claim.release();
  claim.take(requested_bus_id(request));
  if (!claim.device()) return import_reply_failure();
  return import_reply_success(claim.device()->device_record());
}

// A poll the device had nothing for. The connection holds it until input comes, its polling period
// passes or the host speaks, and then asks the device again.
struct HeldPoll {
  const UsbIpCmdSubmit* request;
  EndpointMatch target;
  InputSignal* signal;
  InputSignal::Generation seen;  // read before the device was asked
  std::chrono::microseconds period;
};

// What a request gets: its reply, or a poll to hold first.
using Answer = std::variant<UsbIpReply, HeldPoll>;

std::expected<Bytes, std::string> ask(const VirtualDevice& device, const UsbIpCmdSubmit& request,
                                      const EndpointMatch& target) {
  return handle_transfer(device, target.endpoint, target.owner, request.transfer_buffer_length,
                         SetupPacket::parse(request.setup), request.transfer_buffer);
}

UsbIpReply completion(const UsbIpCmdSubmit& request, const EndpointDescription& endpoint,
                      std::expected<Bytes, std::string> result) {
  if (!result) {
    log_warn(target, "Error handling URB: {}", result.error());
    return submit_reply_failure(request.header);
  }
  if (request.header.direction == direction_out) {
    log_trace(target, "<-Wrote {}", request.transfer_buffer.size());
    return submit_reply_success(request.header, request.transfer_buffer_length, std::move(*result));
  }
  log_trace(target, "<-Resp [{:02x}]", fmt::join(*result, ", "));
  // A control answer is cut to what the host asked for; on any other endpoint a device that sends
  // more than the host's buffer holds overflows it.
  if (!endpoint.is_control() && result->size() > request.transfer_buffer_length) {
    return submit_reply_overflow(request.header);
  }
  return submit_reply_success(request.header, request.transfer_buffer_length, std::move(*result));
}

Answer answer(const UsbIpCmdSubmit& request, Claim& claim) {
  log_trace(target, "Got USBIP_CMD_SUBMIT");
  const SharedDevice& device = claim.device();
  if (!device) {
    log_warn(target, "USBIP_CMD_SUBMIT seqnum {} before any device was imported", request.header.seqnum);
    return submit_reply_failure(request.header);
  }
  const bool in = request.header.direction != direction_out;
  const std::uint32_t address = in ? (request.header.ep | 0x80) : request.header.ep;
  const auto found = device->find_endpoint(static_cast<std::uint8_t>(address));
  if (!found) {
    log_warn(target, "Endpoint {:02x} not found", address);
    return submit_reply_failure(request.header);
  }
  log_trace(target, "->Endpoint {}", found->endpoint);
  log_trace(target, "->Setup [{:02x}]", fmt::join(request.setup, ", "));
  log_trace(target, "->Request [{:02x}]", fmt::join(request.transfer_buffer, ", "));
  // An interrupt IN poll with nothing to deliver is held. The generation is read before the device
  // is asked, so input that comes between the empty answer and the wait is not missed.
  InputSignal* signal = in && found->endpoint.is_interrupt() && found->owner != nullptr
                            ? found->owner->input_signal.get()
                            : nullptr;
  const InputSignal::Generation seen = signal != nullptr ? signal->generation() : 0;
  auto result = ask(*device, request, *found);
  if (signal != nullptr && result && result->empty()) {
    return HeldPoll{&request, *found, signal, seen, polling_period(device->speed, found->endpoint.interval)};
  }
  return completion(request, found->endpoint, std::move(result));
}

// A held poll is completed with whatever the device gives once the wait is over.
UsbIpReply completion(const HeldPoll& poll, const Claim& claim) {
  return completion(*poll.request, poll.target.endpoint, ask(*claim.device(), *poll.request, poll.target));
}

UsbIpReply answer(const UsbIpCmdUnlink& request, Claim&) {
  // Every transfer is answered before the next request is read, so nothing is ever left to cancel.
  log_trace(target, "Got USBIP_CMD_UNLINK for {:>10x}", request.unlink_seqnum);
  return unlink_reply(request.header);
}

std::string_view sent_message(const UsbIpReply& reply) {
  switch (reply.index()) {
    case 0:
      return "Sent OP_REP_DEVLIST";
    case 1:
      return "Sent OP_REP_IMPORT";
    case 2:
      return "Sent USBIP_RET_SUBMIT";
    default:
      return "Sent USBIP_RET_UNLINK";
  }
}

std::string address_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string peer_text(const tcp::socket& socket) {
  std::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return fmt::format("Err({})", render(IoError::from_os(error)));
  return fmt::format("Ok({})", address_text(peer));
}

IoError escaped_exception(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return IoError::other(fmt::format("unexpected exception: {}", error.what()));
  } catch (...) {
    return IoError::other("unexpected exception of an unknown type");
  }
}

std::string idle_message(std::chrono::steady_clock::duration idle_timeout) {
  return fmt::format("no request completed within {:g} s",
                     std::chrono::duration<double>(idle_timeout).count());
}

asio::awaitable<void> run_connection(std::shared_ptr<UsbIpService> service, tcp::socket socket,
                                     std::chrono::steady_clock::duration idle_timeout) {
  std::expected<void, IoError> result;
  try {
    IdleWatch watch(socket, idle_timeout);
    result = co_await handle_connection(std::move(service), socket, watch.activity());
    if (watch.closed_idle()) result = std::unexpected(IoError::timed_out(idle_message(idle_timeout)));
  } catch (...) {
    // Logged as the connection's end; the device went back as the connection's frame unwound.
    result = std::unexpected(escaped_exception(std::current_exception()));
  }
  if (result) {
    log_info(target, "Handler ended with Ok(())");
  } else {
    log_info(target, "Handler ended with Err({})", render(result.error()));
  }
}

}  // namespace

asio::awaitable<std::expected<void, IoError>> handle_connection(std::shared_ptr<UsbIpService> service,
                                                                tcp::socket& socket,
                                                                ConnectionActivity& activity) {
  Claim claim(std::move(service));
  // Replies are first written directly (see write_reply); asynchronous operations work as before.
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  RequestReader reader(socket);
  PollWait poll_wait(socket);
  // Memory every reply is built in, kept from one request to the next.
  Bytes encoded;
  std::vector<DeviceRecord> listed;
  for (;;) {
    auto request = co_await read_request(reader);
    if (!request) {
      claim.release();
      if (request.error().kind != IoErrorKind::end_of_stream)
        co_return std::unexpected(std::move(request.error()));
      log_info(target, "Remote closed the connection");
      co_return std::expected<void, IoError>{};
    }
    Answer outcome = std::visit(
        [&](const auto& kind) -> Answer {
          if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, OpReqDevlist>) {
            return answer(kind, claim, listed);
          } else {
            return answer(kind, claim);
          }
        },
        *request);
    if (const auto* poll = std::get_if<HeldPoll>(&outcome)) {
      // Bytes already read behind the poll are the host speaking: the poll is not held.
      // A hold the host did not end leaves its socket wait in place, and the next read waits behind it.
      if (reader.buffer().pending().empty() && co_await poll_wait.wait(*poll->signal, poll->seen, poll->period)) {
        reader.wait_before_next_read();
      }
      outcome = completion(*poll, claim);
    }
    UsbIpReply& reply = std::get<UsbIpReply>(outcome);
    encode_reply(reply, encoded);
    if (auto* list = std::get_if<OpRepDevlist>(&reply)) listed = std::move(list->devices);
    if (auto written = co_await write_reply(socket, std::span<const std::uint8_t>(encoded)); !written) {
      claim.release();
      co_return std::unexpected(IoError::from_os(written.error()));
    }
    log_trace(target, "{}", sent_message(reply));
    activity.request_completed(claim.device() != nullptr);
  }
}

std::expected<tcp::acceptor, std::error_code> bind_listener(const asio::any_io_executor& executor,
                                                            const tcp::endpoint& address) {
  tcp::acceptor acceptor(executor);
  std::error_code error;
  acceptor.open(address.protocol(), error);
  if (!error) error = allow_rebinding_after_restart(acceptor);
  if (!error) acceptor.bind(address, error);
  if (!error) acceptor.listen(128, error);
  if (error) return std::unexpected(error);
  return acceptor;
}

asio::awaitable<void> accept_connections(std::shared_ptr<UsbIpService> service, tcp::acceptor acceptor,
                                         std::vector<asio::any_io_executor> connection_executors,
                                         std::chrono::steady_clock::duration idle_timeout) {
  if (connection_executors.empty()) connection_executors.push_back(acceptor.get_executor());
  std::size_t next = 0;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    const asio::any_io_executor executor = connection_executors[next];
    auto [error, socket] = co_await acceptor.async_accept(executor, as_result);
    if (error == asio::error::operation_aborted) co_return;  // the listener was closed
    if (error) {
      log_warn(target, "Got error {}", render(IoError::from_os(error)));
      if (is_resource_exhaustion(error)) {
        pause.expires_after(accept_exhausted_pause);
        co_await pause.async_wait(as_result);
      }
      continue;
    }
    // Replies are small and a host keeps several requests in flight: none may wait for Nagle.
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    end_when_peer_vanishes(socket);
    log_info(target, "Got connection from {}", peer_text(socket));
    asio::co_spawn(executor, run_connection(service, std::move(socket), idle_timeout), asio::detached);
    next = (next + 1) % connection_executors.size();
  }
}

asio::awaitable<std::error_code> serve(std::shared_ptr<UsbIpService> service, tcp::endpoint address,
                                       std::vector<asio::any_io_executor> connection_executors) {
  auto acceptor = bind_listener(co_await asio::this_coro::executor, address);
  if (!acceptor) co_return acceptor.error();
  co_await accept_connections(std::move(service), std::move(*acceptor), std::move(connection_executors));
  co_return std::error_code{};
}

}  // namespace device_service
