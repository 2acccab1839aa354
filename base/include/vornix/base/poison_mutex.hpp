#pragma once

// A mutex that owns its value and becomes poisoned when a holder's scope is left by an exception
// (a fatal error on that thread): whoever locks it afterwards learns that the value may be half
// updated. `lock_or_fatal` turns that into the lock's own fatal error ("snapshot lock").

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include "vornix/base/fatal.hpp"

namespace vornix_base {

struct Poisoned {};

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    int exceptions_;
  };

  explicit PoisonMutex(std::string name, T value = T{})
      : name_(std::move(name)), value_(std::move(value)) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is held; fails (and releases it again) when the lock is poisoned.
  std::expected<Guard, Poisoned> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(Poisoned{});
    }
    return Guard(this);
  }

  // As `lock`, with a poisoned lock being a fatal error carrying the lock's name.
  Guard lock_or_fatal() {
    auto guard = lock();
    if (!guard) fatal(name_);
    return std::move(*guard);
  }

  bool is_poisoned() {
    std::lock_guard hold(mutex_);
    return poisoned_;
  }

  const std::string& name() const { return name_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::string name_;
  T value_;
};

}  // namespace vornix_base
