#include <asio/co_spawn.hpp>
#include <exception>

#include "console_log/environment.hpp"
#include "main/orderly_stop.hpp"
#include "main/process.hpp"
#include "main/program.hpp"
#include "main/runtime.hpp"

// The command line is not read.
int main() {
  tapwick::prepare_process();

  const auto workers =
      tapwick::worker_count(console_log::environment_variable(tapwick::worker_threads_variable));
  if (!workers) tapwick::orderly_stop("Failed building the Runtime: " + workers.error());
  auto runtime = tapwick::Runtime::build(*workers);
  if (!runtime) tapwick::orderly_stop("Failed building the Runtime: " + runtime.error());

  asio::co_spawn((*runtime)->main_context(), tapwick::main_task(**runtime),
                 [&runtime](const std::exception_ptr& exception) {
                   tapwick::main_task_ended(exception, **runtime);
                 });
  (*runtime)->run_main();
  return 0;
}
