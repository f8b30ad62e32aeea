#pragma once

// The connection service tests' fixture: the service with the program's keyboard on a loopback
// port of its own, the clients that talk to it, and the helpers their steps share.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console_log/testing/log_capture.hpp"
#include "device_service/device/input_signal.hpp"
#include "device_service/device/locked_handler.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "device_service/log_targets.hpp"
#include "device_service/service/listener.hpp"
#include "support/chord.hpp"
#include "support/keyboard_bytes.hpp"
#include "support/usbip_test_client.hpp"
#include "support/wire_bytes.hpp"

namespace device_service::testing {

using namespace std::chrono_literals;
using ::console_log::LogLevel;
using ::console_log::testing::CapturedRecord;
using ::console_log::testing::LogCapture;
using ::tapwick::testing::devlist_request;
using ::tapwick::testing::direction_in;
using ::tapwick::testing::direction_out;
using ::tapwick::testing::import_request;
using ::tapwick::testing::IoFailure;
using ::tapwick::testing::setup_bytes;
using ::tapwick::testing::SetupBytes;
using ::tapwick::testing::submit_request;
using ::tapwick::testing::SubmitReply;
using ::tapwick::testing::unlink_request;
using ::tapwick::testing::UsbIpTestClient;
using test_support::chord;
using test_support::chord_bytes;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// Long enough for a sanitizer build on a busy machine; a reply that takes longer is a blocked server.
inline constexpr auto answer_within = 2s;
inline constexpr auto settle_within = 5s;
// Lets a client that does not read back the server's replies up after a few kilobytes.
inline constexpr int small_socket_buffers = 4096;

inline const Bytes keyboard_record =
    concat({text_bytes("/sys/bus/0/0/0"), zeros(242), text_bytes("0-0-0"), zeros(27),
            // busnum, devnum, speed (high), vendor, product, bcdDevice,
            // class, subclass, protocol, configuration value and count, interfaces
            "00000000 00000000 00000003 0000 0000 0000 00 00 00 01 01 01"_hex});
inline const Bytes list_with_keyboard =
    concat({"0111 0005 00000000 00000001"_hex, keyboard_record, "03 00 00 00"_hex});
inline const Bytes empty_list = "0111 0005 00000000 00000000"_hex;
inline const Bytes import_success = concat({"0111 0003 00000000"_hex, keyboard_record});
inline const Bytes import_failure = "0111 0003 00000001"_hex;

inline Bytes be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

inline std::string hex(const Bytes& bytes) {
  return fmt::format("{:02x}", fmt::join(bytes, " "));
}

template <typename T>
T must(std::expected<T, IoFailure> result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, to_string(result.error())));
  return std::move(*result);
}

inline void must(std::expected<void, IoFailure> result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, to_string(result.error())));
}

// Polls until the condition holds or the time is up; returns whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = settle_within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline VirtualDevice program_keyboard(SharedInterfaceHandler handler) {
  return build_keyboard_device(std::move(handler)).value();
}

// The service with the program's own keyboard (or another handler or device around it), on a
// loopback port of its own. Each connection runs on one of two executors that run a handler at a
// time, dealt out in turn: first a context of its own run by one thread, as in the program, then a
// strand over a pool of two threads, whose reactor another thread may run meanwhile.
class ServiceTest : public ::testing::Test {
 protected:
  // Another handler, if given, takes the keyboard's place in the device; hosts, if given, keep it to
  // the hosts they allow.
  explicit ServiceTest(std::chrono::milliseconds idle_timeout = default_idle_timeout,
                       SharedInterfaceHandler handler = nullptr,
                       VirtualDevice (*make_device)(SharedInterfaceHandler) = program_keyboard,
                       std::optional<HostAllowList> hosts = std::nullopt) {
    std::vector<VirtualDevice> devices;
    devices.push_back(make_device(handler ? std::move(handler) : SharedInterfaceHandler(keyboard)));
    input = devices.front().interfaces().front().input_signal;
    service = UsbIpService::with_devices(std::move(devices), nullptr, std::move(hosts)).value();
    auto acceptor = bind_listener(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}).value();
    port = acceptor.local_endpoint().port();
    // The listener runs on a strand so that the test's cancellation never races its resumption.
    asio::co_spawn(listener_strand,
                   accept_connections(service, std::move(acceptor),
                                      {own_context.get_executor(), asio::make_strand(io)}, idle_timeout),
                   asio::bind_cancellation_slot(stop_accepting.slot(), [this](const std::exception_ptr&) {
                     own_context_busy.reset();
                   }));
    for (std::size_t i = 0; i < workers.size(); ++i) {
      workers[i] = std::thread([this, &context = i == 0 ? own_context : io] {
        context.run();
        std::lock_guard lock(mutex);
        ++workers_done;
        all_done.notify_all();
      });
    }
  }

  // The test's clients are gone by now, so once the listener stops every connection must end by
  // itself and the workers run out of work.
  ~ServiceTest() override {
    asio::post(listener_strand, [this] { stop_accepting.emit(asio::cancellation_type::all); });
    std::unique_lock lock(mutex);
    if (!all_done.wait_for(lock, settle_within, [&] { return workers_done == workers.size(); })) {
      ADD_FAILURE() << "a connection was still served after its client had gone";
      io.stop();
      own_context.stop();
    }
    lock.unlock();
    for (std::thread& worker : workers) worker.join();
  }

  UsbIpTestClient connect(std::chrono::milliseconds timeout = UsbIpTestClient::default_timeout,
                          int buffer_size = 0) const {
    auto client = UsbIpTestClient::connect(port, timeout, buffer_size);
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
  }

  // Asked of the service directly: a probe over the wire or through a session would add its own
  // lines to the log that some tests count.
  bool keyboard_offered_again() {
    std::vector<DeviceRecord> offered;
    return eventually([&] {
      service->offered_records(offered);
      return offered.size() == 1 && offered.front().bus_id == "0-0-0";
    });
  }

  void queue(const KeyboardReport& report) { keyboard->lock().value()->queue_report(report); }

  // One cycle of the program's key loop: the chord queued, then the keyboard's signal rung.
  void type_chord() { test_support::type_chord(*keyboard, *input); }

  std::shared_ptr<LockedKeyboard> keyboard = std::make_shared<LockedKeyboard>();
  std::shared_ptr<InputSignal> input;
  asio::io_context io;
  asio::io_context own_context{1};
  // Until the listener has stopped: connections may still be dealt to the context.
  asio::executor_work_guard<asio::io_context::executor_type> own_context_busy =
      asio::make_work_guard(own_context);
  std::shared_ptr<UsbIpService> service;
  std::uint16_t port = 0;
  asio::strand<asio::io_context::executor_type> listener_strand = asio::make_strand(io);
  asio::cancellation_signal stop_accepting;
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t workers_done = 0;        // guarded by mutex
  std::array<std::thread, 3> workers;  // the first runs own_context, the others io
};

inline Bytes list(UsbIpTestClient& client) {
  must(client.send(devlist_request()), "send OP_REQ_DEVLIST");
  return must(client.read_devlist_reply(), "read OP_REP_DEVLIST");
}

inline Bytes import(UsbIpTestClient& client, const Bytes& busid) {
  must(client.send(import_request(busid)), "send OP_REQ_IMPORT");
  return must(client.read_import_reply(), "read OP_REP_IMPORT");
}

inline Bytes import(UsbIpTestClient& client) {
  return import(client, text_bytes("0-0-0"));
}

inline SubmitReply submit(UsbIpTestClient& client, const Bytes& request) {
  must(client.send(request), "send USBIP_CMD_SUBMIT");
  return must(client.read_submit_reply(), "read USBIP_RET_SUBMIT");
}

// Asks for the product name: a reply twice the size of the request, so replies back up first.
// (Re-imports would have larger replies, but each gives the device back for an instant.)
inline const Bytes flood_request =
    submit_request(9, direction_in, 0, 255, setup_bytes(0x80, 6, 0x0303, 0x0409, 255));

inline constexpr std::uint32_t keyboard_ep = 1;  // the interrupt IN endpoint 0x81
inline const SetupBytes no_setup{};
// A failed completion's status: -EPIPE, the host's stall.
inline constexpr std::int32_t stall = -32;
inline Bytes first_bytes(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}
inline const Bytes half_an_import = first_bytes(import_request("0-0-0"), 20);

// A completion carries the submit's own header fields back.
inline void expect_echo(const SubmitReply& reply, std::uint32_t seqnum, std::uint32_t direction,
                        std::uint32_t ep) {
  EXPECT_EQ(reply.command, 3u);
  EXPECT_EQ(reply.seqnum, seqnum);
  EXPECT_EQ(reply.devid, tapwick::testing::default_devid);
  EXPECT_EQ(reply.direction, direction);
  EXPECT_EQ(reply.ep, ep);
  EXPECT_EQ(reply.start_frame, 0u);
  EXPECT_EQ(reply.number_of_packets, 0u);
  EXPECT_EQ(reply.error_count, 0u);
}

// A handler the tests build to answer transfers their own way; it adds no class descriptor.
class TransferOnlyHandler : public InterfaceHandler {
 public:
  [[nodiscard]] Bytes class_descriptor() const override { return {}; }
};

}  // namespace device_service::testing
