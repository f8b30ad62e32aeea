#include "main/runtime.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <exception>
#include <system_error>

#include "main/count_text.hpp"
#include "main/orderly_stop.hpp"
#include "main/process.hpp"

namespace tapwick {

namespace {

// A worker runs its context for the life of the process; an exception out of it leaves the
// connections dealt to it unserved, so it stops the program. The runtime is not shut down first:
// the main thread would leave its run and end the process with status 0 before the stop.
void run_worker(asio::io_context& context) noexcept {
  try {
    context.run();
  } catch (...) {
    orderly_stop("a worker thread failed", std::current_exception());
  }
}

}  // namespace

std::expected<std::size_t, std::string> worker_count(std::optional<std::string_view> setting) {
  if (!setting) return available_processors();
  const auto count = count_from(*setting, max_worker_threads);
  if (!count) {
    return std::unexpected(fmt::format("{} must be a whole number from 1 to {}, not '{}'",
                                       worker_threads_variable, max_worker_threads, *setting));
  }
  return *count;
}

Runtime::Runtime(std::size_t workers) : main_(1) {
  workers_.reserve(workers);
  keep_workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.push_back(std::make_unique<asio::io_context>(1));
    keep_workers_.push_back(asio::make_work_guard(*workers_.back()));
  }
}

std::vector<asio::any_io_executor> Runtime::worker_executors() const {
  std::vector<asio::any_io_executor> executors;
  for (const auto& context : workers_) executors.push_back(context->get_executor());
  return executors;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t workers) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(workers));
    // Asio opens its I/O and timer machinery on first use; opening it now makes a process short
    // of descriptors fail here, at start, rather than at its first timer or socket.
    asio::steady_timer{runtime->main_};
    for (const auto& context : runtime->workers_) asio::steady_timer{*context};
    runtime->threads_.reserve(workers);
    for (const auto& context : runtime->workers_) {
      runtime->threads_.emplace_back([context = context.get()] { run_worker(*context); });
    }
  } catch (const std::system_error& error) {
    if (runtime) runtime->shutdown();
    return std::unexpected(error.code().message());
  } catch (const std::exception& error) {
    if (runtime) runtime->shutdown();
    return std::unexpected(std::string(error.what()));
  }
  return runtime;
}

void Runtime::shutdown() {
  keep_workers_.clear();
  for (const auto& context : workers_) context->stop();
  main_.stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  threads_.clear();
}

Runtime::~Runtime() {
  shutdown();
}

}  // namespace tapwick
