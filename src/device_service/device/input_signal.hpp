#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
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

  // Hears one ring, on its own executor. The signal shares it until its rung() has run, so a
  // listener that outlives what it wakes must find out for itself that there is nothing to wake.
  class Listener {
   public:
    virtual ~Listener() = default;
    [[nodiscard]] virtual asio::any_io_executor executor() = 0;
    // `generation` is the one the ring moved the signal to.
    virtual void rung(Generation generation) = 0;
  };

  InputSignal() = default;
  InputSignal(const InputSignal&) = delete;
  InputSignal& operator=(const InputSignal&) = delete;

  [[nodiscard]] Generation generation() const;

  // Listens for the next ring. False, and nothing is registered, when a ring came after `seen`.
  [[nodiscard]] bool listen(std::shared_ptr<Listener> listener, Generation seen);

  // Stops listening. False when a ring has already taken the listener off: its rung() is then on
  // the way.
  bool forget(const Listener& listener);

  // Moves the generation on and posts rung() to every listener, each of which is then forgotten.
  // The posts are made after the mutex is released.
  void ring();

 private:
  mutable std::mutex mutex_;
  Generation generation_ = 0;         // guarded by mutex_
  // Guarded by mutex_; keeps its room, so listening allocates once.
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace device_service
