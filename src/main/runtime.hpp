#pragma once

// The asynchronous runtime: the main task runs on the main thread's own context; every task it
// spawns (the listener, the connections) runs on a pool of worker threads, each running a context
// of its own, so the tasks on one worker never wake another.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tapwick {

inline constexpr const char* worker_threads_variable = "TAPWICK_WORKER_THREADS";
inline constexpr std::size_t max_worker_threads = 1024;

// The worker count: the setting when given (a positive integer up to max_worker_threads), else one
// per logical processor the process may run on, at least 1. An invalid setting is an error text.
[[nodiscard]] std::expected<std::size_t, std::string> worker_count(std::optional<std::string_view> setting);

class Runtime {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> build(std::size_t workers);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& main_context() { return main_; }
  // The first worker's context, for tasks that need no particular worker.
  asio::io_context& first_worker() { return *workers_.front(); }
  [[nodiscard]] std::vector<asio::any_io_executor> worker_executors() const;

  // Runs the main thread's context until it has no more work.
  void run_main() { main_.run(); }

  // Stops both contexts and joins the worker threads.
  void shutdown();

 private:
  explicit Runtime(std::size_t workers);

  asio::io_context main_;
  std::vector<std::unique_ptr<asio::io_context>> workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_workers_;
  std::vector<std::thread> threads_;
};

}  // namespace tapwick
