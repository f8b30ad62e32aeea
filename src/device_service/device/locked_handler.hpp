#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace device_service {

// The next holder's news that an earlier holder left by an exception, so the handler may be
// half-way through a change. A handler that declares keeps_state_on_exception promises it never
// is, and an exception leaves its lock whole.
struct BrokenLock {
  static constexpr std::string_view message = "handler lock is broken: an earlier holder failed";
};

// A handler together with its one lock. LockedHandler<Contract> is what a device holds: the
// handler seen through the contract it implements. LockedHandler<Handler, Contract> is the same
// object seen with the handler's own type, for whoever made it; it converts to the former, so both
// references share one handler and one lock.
template <typename Handler, typename Contract = Handler>
class LockedHandler;

template <typename Contract>
class LockedHandler<Contract, Contract> {
 public:
  // Reaches the handler while it lives, and only then.
  template <typename Handler>
  class BasicGuard {
   public:
    BasicGuard(BasicGuard&&) noexcept = default;
    BasicGuard& operator=(BasicGuard&&) = delete;
    ~BasicGuard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_ &&
          !owner_->keeps_state_on_exception_) {
        owner_->broken_ = true;
      }
    }

    Handler* operator->() const noexcept { return handler_; }
    Handler& operator*() const noexcept { return *handler_; }

   private:
    friend class LockedHandler;
    BasicGuard(LockedHandler& owner, Handler& handler)
        : owner_(&owner),
          handler_(&handler),
          lock_(owner.mutex_),
          exceptions_at_entry_(std::uncaught_exceptions()) {}

    LockedHandler* owner_;
    Handler* handler_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };
  using Guard = BasicGuard<Contract>;

  // A new Concrete handler with its lock, seen through the contract.
  template <typename Concrete, typename... Args>
  [[nodiscard]] static std::shared_ptr<LockedHandler> make(Args&&... args) {
    return std::make_shared<LockedHandler<Concrete, Contract>>(std::forward<Args>(args)...);
  }

  LockedHandler(const LockedHandler&) = delete;
  LockedHandler& operator=(const LockedHandler&) = delete;

  // Waits for the lock. A broken lock stays broken: every later holder learns it.
  [[nodiscard]] std::expected<Guard, BrokenLock> lock() { return lock_as(contract()); }

 protected:
  explicit LockedHandler(bool keeps_state_on_exception)
      : keeps_state_on_exception_(keeps_state_on_exception) {}
  ~LockedHandler() = default;

  template <typename Handler>
  [[nodiscard]] std::expected<BasicGuard<Handler>, BrokenLock> lock_as(Handler& handler) {
    BasicGuard<Handler> guard(*this, handler);
    if (broken_) return std::unexpected(BrokenLock{});
    return guard;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  const bool keeps_state_on_exception_;

  virtual Contract& contract() noexcept = 0;
};

template <typename Handler>
concept KeepsStateOnException = Handler::keeps_state_on_exception;

template <typename Handler, typename Contract>
class LockedHandler final : public LockedHandler<Contract> {
 public:
  using Guard = typename LockedHandler<Contract>::template BasicGuard<Handler>;

  template <typename... Args>
  explicit LockedHandler(Args&&... args)
      : LockedHandler<Contract>(KeepsStateOnException<Handler>), handler_(std::forward<Args>(args)...) {}

  // The same lock as the contract's, with the handler's own operations in reach.
  [[nodiscard]] std::expected<Guard, BrokenLock> lock() { return this->lock_as(handler_); }

 private:
  Contract& contract() noexcept override { return handler_; }

  Handler handler_;
};

}  // namespace device_service
