#include "main/orderly_stop.hpp"

#include <fmt/format.h>

#include "main/process.hpp"
#include "main/runtime.hpp"

namespace tapwick {

void orderly_stop(std::string_view message, Runtime* runtime) noexcept {
  try {
    write_stderr(fmt::format("tapwick: stopped: {}\n", message));
  } catch (...) {
    write_stderr("tapwick: stopped\n");
  }
  if (runtime != nullptr) runtime->shutdown();
  exit_now(orderly_stop_status);
}

}  // namespace tapwick
