#pragma once

#include <asio/awaitable.hpp>

namespace tapwick {

class Runtime;

// The program's main task: brings the system up in order, then types the chord for ever.
asio::awaitable<void> main_task(Runtime& runtime);

}  // namespace tapwick
