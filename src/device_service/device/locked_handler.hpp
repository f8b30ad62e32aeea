#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace device_service {

// The next holder's news that an earlier holder left by an exception, so the handler may be
// half-way through a change.
struct BrokenLock {
  static constexpr std::string_view message = "handler lock is broken: an earlier holder failed";
};

// A handler together with its one lock. The handler is reached only through the guard that
// lock() returns, and only while that guard lives.
template <typename Handler>
class LockedHandler {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->broken_ = true;
      }
    }

    Handler* operator->() const noexcept { return owner_->handler_.get(); }
    Handler& operator*() const noexcept { return *owner_->handler_; }

    // The handler as the type it was made with, or nullptr when it is another one.
    template <typename Concrete>
    [[nodiscard]] Concrete* as_concrete() const noexcept {
      auto concrete = owner_->handler_->as_concrete();
      return *concrete.type == typeid(Concrete) ? static_cast<Concrete*>(concrete.object) : nullptr;
    }

   private:
    friend class LockedHandler;
    explicit Guard(LockedHandler& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    LockedHandler* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  template <typename Concrete, typename... Args>
  [[nodiscard]] static std::shared_ptr<LockedHandler> make(Args&&... args) {
    return std::shared_ptr<LockedHandler>(
        new LockedHandler(std::make_unique<Concrete>(std::forward<Args>(args)...)));
  }

  LockedHandler(const LockedHandler&) = delete;
  LockedHandler& operator=(const LockedHandler&) = delete;

  // Waits for the lock. A broken lock stays broken: every later holder learns it.
  [[nodiscard]] std::expected<Guard, BrokenLock> lock() {
    Guard guard(*this);
    if (broken_) return std::unexpected(BrokenLock{});
    return guard;
  }

 private:
  explicit LockedHandler(std::unique_ptr<Handler> handler) : handler_(std::move(handler)) {}

  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  std::unique_ptr<Handler> handler_;
};

}  // namespace device_service
