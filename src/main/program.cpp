#include "main/program.hpp"

#include "console_log/log.hpp"
#include "main/key_chord.hpp"
#include "main/orderly_stop.hpp"
#include "main/process.hpp"
#include "main/runtime.hpp"
#include "main/startup_line.hpp"

namespace tapwick {

asio::awaitable<void> main_task(Runtime& runtime) {
  console_log::init_console_logging();

  const std::vector<std::uint8_t> chord = chord_report();
  if (auto written = write_stdout(startup_line(chord)); !written) {
    orderly_stop("failed printing to stdout: " + written.error(), &runtime);
  }
  co_return;
}

}  // namespace tapwick
