#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <mutex>
#include <vector>

namespace device_service {

// Rung by whoever gives an interface's handler new input, once the handler's lock is released;
// wakes the connections whose polls on that interface are held. A connection reads the
// generation before it asks the handler and listens only if no ring came since, so input that
// arrives between an empty answer and the start of the wait is not missed.
class InputSignal {
 public:
  using Generation = std::uint64_t;

  // Hears one ring, on its own executor.
  class Listener {
   public:
    [[nodiscard]] virtual asio::any_io_executor executor() = 0;
    virtual void rung() = 0;

   protected:
    ~Listener() = default;
  };

  InputSignal() = default;
  InputSignal(const InputSignal&) = delete;
  InputSignal& operator=(const InputSignal&) = delete;

  [[nodiscard]] Generation generation() const;

  // Listens for the next ring. False, and nothing is registered, when a ring came after `seen`.
  [[nodiscard]] bool listen(Listener& listener, Generation seen);

  // Stops listening. False when a ring has already taken the listener off: its rung() is then on
  // the way, and the listener must live until it has run.
  bool forget(Listener& listener);

  // Moves the generation on and posts rung() to every listener, each of which is then forgotten.
  void ring();

 private:
  mutable std::mutex mutex_;
  Generation generation_ = 0;         // guarded by mutex_
  std::vector<Listener*> listeners_;  // guarded by mutex_; keeps its room, so listening allocates once
};

}  // namespace device_service
