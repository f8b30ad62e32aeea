#include "main/program.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "console_log/environment.hpp"
#include "console_log/log.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/service/listener.hpp"
#include "main/abort_report.hpp"
#include "main/key_chord.hpp"
#include "main/key_loop.hpp"
#include "main/keyboard_definition.hpp"
#include "main/orderly_stop.hpp"
#include "main/process.hpp"
#include "main/runtime.hpp"
#include "main/startup_line.hpp"

namespace tapwick {

namespace {

// A listener that cannot bind ends alone; the program goes on typing. Whatever else ends it is
// said the same way, so that a service manager's log shows why no host can attach.
asio::awaitable<void> listen(std::shared_ptr<device_service::UsbIpService> service,
                             asio::ip::tcp::endpoint address,
                             std::vector<asio::any_io_executor> connection_executors) {
  std::error_code error;
  try {
    error = co_await device_service::serve(std::move(service), address, std::move(connection_executors));
  } catch (...) {
    // Written in pieces: the exception may be that memory ran out.
    write_stderr("tapwick: the listener stopped: ");
    write_stderr(exception_text(std::current_exception()));
    write_stderr("\n");
    co_return;
  }
  if (!error) {
    write_stderr("tapwick: the listener stopped: it was closed\n");
    co_return;
  }
  write_stderr(fmt::format("tapwick: the listener stopped: bind to addr: {} (os error {})\n", error.message(),
                           error.value()));
}

}  // namespace

int run_program(const ProgramSettings& settings) {
  // Here rather than in main, so that the tests that start the program start it as it runs.
  prepare_process();
  install_abort_report();
  const auto workers = worker_count(console_log::environment_variable(worker_threads_variable));
  if (!workers) orderly_stop("Failed building the Runtime: " + workers.error());
  auto runtime = Runtime::build(*workers);
  if (!runtime) orderly_stop("Failed building the Runtime: " + runtime.error());

  asio::co_spawn((*runtime)->main_context(), main_task(**runtime, settings),
                 [&runtime](const std::exception_ptr& exception) { main_task_ended(exception, **runtime); });
  (*runtime)->run_main();
  return 0;
}

asio::awaitable<void> main_task(Runtime& runtime, ProgramSettings settings) {
  console_log::init_console_logging();

  const device_service::KeyboardReport chord = chord_report();
  if (auto written = write_stdout(startup_line(chord.wire_form())); !written) {
    orderly_stop("failed printing to stdout: " + written.error(), &runtime);
  }

  // The key loop reaches the keyboard by its own type; the device holds the same handler and lock
  // as an InterfaceHandler.
  auto keyboard = std::make_shared<device_service::LockedKeyboard>();
  auto device = build_keyboard_device(keyboard);
  if (!device) orderly_stop("building the keyboard failed: " + device.error(), &runtime);
  // The key loop rings the keyboard interface's signal, so that a poll held there gets the chord at once.
  std::shared_ptr<device_service::InputSignal> keyboard_input = device->interfaces().front().input_signal;

  std::vector<device_service::VirtualDevice> devices;
  devices.push_back(std::move(*device));
  auto service = device_service::UsbIpService::with_devices(std::move(devices));
  if (!service) orderly_stop("creating the service failed: " + service.error(), &runtime);
  asio::co_spawn(runtime.first_worker(),
                 listen(std::move(*service), settings.listen_address, runtime.worker_executors()),
                 asio::detached);

  const std::string failure =
      co_await run_key_loop(std::move(keyboard), std::move(keyboard_input), chord, settings.key_pause);
  orderly_stop(failure, &runtime);
}

void main_task_ended(const std::exception_ptr& exception, Runtime& runtime) {
  if (exception) orderly_stop("the main task failed", exception, &runtime);
}

}  // namespace tapwick
