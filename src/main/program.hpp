#pragma once

#include <asio/awaitable.hpp>
#include <exception>

namespace tapwick {

class Runtime;

// The program's main task: brings the system up in order, then types the chord for ever.
asio::awaitable<void> main_task(Runtime& runtime);

// The completion of the main task. It never ends but by an exception, which is an orderly stop
// with the exception's text.
void main_task_ended(const std::exception_ptr& exception, Runtime& runtime);

}  // namespace tapwick
