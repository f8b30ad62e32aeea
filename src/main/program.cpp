#include "main/program.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "console_log/console_output.hpp"
#include "console_log/environment.hpp"
#include "console_log/log.hpp"
#include "device_service/keyboard/hid_keyboard.hpp"
#include "device_service/keyboard/keyboard_definition.hpp"
#include "device_service/service/listener.hpp"
#include "main/abort_report.hpp"
#include "main/host_settings.hpp"
#include "main/key_chord.hpp"
#include "main/key_loop.hpp"
#include "main/keyboard_settings.hpp"
#include "main/orderly_stop.hpp"
#include "main/process.hpp"
#include "main/runtime.hpp"
#include "main/startup_line.hpp"
#include "main/systemd/service_manager.hpp"
#include "typing/control_server.hpp"

namespace tapwick {

namespace {

// A listener that cannot bind ends alone; the program goes on typing, but under systemd. Whatever
// else ends it is said the same way, so that a service manager's log shows why no host can attach.
asio::awaitable<void> listen(std::shared_ptr<device_service::UsbIpService> service,
                             asio::ip::tcp::endpoint address,
                             std::vector<asio::any_io_executor> connection_executors,
                             std::shared_ptr<ServiceManager> manager, std::size_t listener) {
  std::error_code error;
  try {
    error = co_await device_service::serve(
        std::move(service), address, std::move(connection_executors), device_service::restart_bind_retry,
        [&](const asio::ip::tcp::endpoint& bound) {
          manager->listening(listener, fmt::format("{}:{}", bound.address().to_string(), bound.port()));
        });
  } catch (...) {
    // Written in pieces: the exception may be that memory ran out.
    const std::string_view why = exception_text(std::current_exception());
    write_stderr("tapwick: the listener stopped: ");
    write_stderr(why);
    write_stderr("\n");
    manager->listener_stopped(why);
    co_return;
  }
  const std::string why =
      error ? fmt::format("bind to addr: {} (os error {})", error.message(), error.value()) : "it was closed";
  write_stderr(fmt::format("tapwick: the listener stopped: {}\n", why));
  manager->listener_stopped(why);
}

// What the program does when it types no chord: nothing, for ever.
asio::awaitable<void> rest() {
  asio::steady_timer never(co_await asio::this_coro::executor);
  for (;;) {
    never.expires_at(asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// The environment's settings over the given ones; an invalid one is an orderly stop.
ProgramSettings with_environment(ProgramSettings settings) {
  using console_log::environment_variable;
  const auto chord = chord_setting(environment_variable(chord_variable), settings.chord);
  if (!chord) orderly_stop(chord.error());
  const auto period = period_setting(environment_variable(period_variable), settings.key_pause);
  if (!period) orderly_stop(period.error());
  const auto control = control_setting(environment_variable(typing::control_variable));
  if (!control) orderly_stop(control.error());
  auto layout = layout_setting(environment_variable(layout_variable));
  if (!layout) orderly_stop(layout.error());
  const auto pace = pace_setting(environment_variable(pace_variable), settings.typing.pace);
  if (!pace) orderly_stop(pace.error());
  const auto keyboards = keyboards_setting(environment_variable(keyboards_variable), settings.keyboards);
  if (!keyboards) orderly_stop(keyboards.error());
  std::vector<std::string> bus_ids;
  for (std::size_t index = 0; index < *keyboards; ++index) {
    bus_ids.push_back(device_service::keyboard_bus_id(static_cast<std::uint32_t>(index)));
  }
  auto hosts = hosts_setting(environment_variable(hosts_variable), bus_ids);
  if (!hosts) orderly_stop(hosts.error());
  settings.chord = *chord;
  settings.key_pause = *period;
  if (*control) settings.control_path = *control;
  if (*layout) settings.typing.layout = std::move(*layout);
  settings.typing.pace = *pace;
  settings.keyboards = *keyboards;
  if (*hosts) settings.hosts = std::move(*hosts);
  return settings;
}

// The keyboards, each reached by the key loop and the control socket by its own type, and its
// device, which holds the same handler and lock as an InterfaceHandler. Both ring each keyboard
// interface's signal, so that a poll held there gets the keys at once.
struct Keyboards {
  std::vector<ChordKeyboard> chorded;
  std::shared_ptr<typing::TypedKeyboards> typed;
  std::vector<device_service::VirtualDevice> devices;
};

std::expected<Keyboards, std::string> build_keyboards(std::size_t count) {
  Keyboards keyboards{.chorded = {}, .typed = std::make_shared<typing::TypedKeyboards>(), .devices = {}};
  keyboards.chorded.reserve(count);
  keyboards.typed->reserve(count);
  keyboards.devices.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    auto keyboard = std::make_shared<device_service::LockedKeyboard>();
    auto device = device_service::build_keyboard_device(keyboard, static_cast<std::uint32_t>(index));
    if (!device) return std::unexpected("building the keyboard failed: " + device.error());
    auto input = device->interfaces().front().input_signal;
    keyboards.typed->push_back({device->bus_id, keyboard, input});
    keyboards.chorded.push_back({std::move(keyboard), std::move(input)});
    keyboards.devices.push_back(std::move(*device));
  }
  return keyboards;
}

}  // namespace

int run_program(const ProgramSettings& given) {
  // Here rather than in main, so that the tests that start the program start it as it runs.
  prepare_process();
  install_abort_report();
  const ProgramSettings settings = with_environment(given);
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

  // With no chord, the line shows an empty report.
  const auto report = settings.chord.value_or(device_service::KeyboardReport{}).wire_form();
  if (auto written = write_stdout(
          startup_line(report, console_log::environment_variable(console_log::journal_stream_variable),
                       console_log::open_console_output(1)->identity()));
      !written) {
    orderly_stop("failed printing to stdout: " + written.error(), &runtime);
  }
  // With no chord there is no key loop for the watchdog to wait on.
  const auto manager = ServiceManager::connect(
      runtime, settings.chord ? std::optional(settings.key_pause) : std::nullopt, settings.keyboards);
  const std::size_t usbip_listener = manager->add_listener();
  const std::optional<std::size_t> control_listener =
      settings.control_path ? std::optional(manager->add_listener()) : std::nullopt;

  auto keyboards = build_keyboards(settings.keyboards);
  if (!keyboards) orderly_stop(keyboards.error(), &runtime);

  if (settings.control_path) {
    auto control = typing::open_control_socket(runtime.first_worker().get_executor(), *settings.control_path);
    if (!control) orderly_stop(control.error(), &runtime);
    manager->listening(*control_listener, *settings.control_path);
    asio::co_spawn(runtime.first_worker(),
                   typing::serve_control(std::move(*control), std::move(keyboards->typed), settings.typing,
                                         [manager](std::size_t keys) { manager->keys_typed(keys); }),
                   asio::detached);
  }

  auto service =
      device_service::UsbIpService::with_devices(std::move(keyboards->devices), manager->attachment_observer(),
                                                 std::move(settings.hosts));
  if (!service) orderly_stop("creating the service failed: " + service.error(), &runtime);
  asio::co_spawn(runtime.first_worker(),
                 listen(std::move(*service), settings.listen_address, runtime.worker_executors(), manager,
                        usbip_listener),
                 asio::detached);

  if (!settings.chord) co_await rest();
  const std::string failure =
      co_await run_key_loop(std::move(keyboards->chorded), *settings.chord, settings.key_pause,
                            [&manager] { manager->key_loop_cycled(); });
  orderly_stop(failure, &runtime);
}

void main_task_ended(const std::exception_ptr& exception, Runtime& runtime) {
  if (exception) orderly_stop("the main task failed", exception, &runtime);
}

}  // namespace tapwick
