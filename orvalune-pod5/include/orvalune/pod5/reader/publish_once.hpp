#pragma once
// A lazily computed value, built once. The first caller to find the cell empty builds the value
// with no lock held; callers that arrive meanwhile wait for that build instead of repeating it
// (an index of a large file or run costs seconds and its size in memory). A failed build
// publishes nothing: the callers that waited for it get its error, and the next caller tries
// again. Once published, the value never changes and is read without locking; references to it
// stay valid for the life of the cell.
//
// fork: the cell is a ForkParticipant. A child forked while a thread of the parent was building
// has no builder: the cell forgets that build, and the child's first caller builds afresh.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "orvalune/fork_safety.hpp"
#include "orvalune/parallel.hpp"
#include "orvalune/pod5/error.hpp"

namespace orvalune::pod5 {

template <class T>
class PublishOnce final : ForkParticipant {
 public:
  PublishOnce() { ForkRegistry::instance().add(this); }
  PublishOnce(const PublishOnce&) = delete;
  PublishOnce& operator=(const PublishOnce&) = delete;
  ~PublishOnce() {
    ForkRegistry::instance().remove(this);
    delete value_.load(std::memory_order_acquire);
  }

  // The published value, or nullptr while none is.
  const T* get() const noexcept { return value_.load(std::memory_order_acquire); }

  // The value, built by `build` (() -> Result<std::unique_ptr<T>>) if no one has built it yet.
  // The build runs isolated: while it waits for its own parallel loops, this thread takes none
  // of the pool's other tasks, one of which could ask this cell and wait for itself.
  template <class Build>
  Result<const T*> get_or_build(Build&& build) const {
    if (const T* known = get()) return known;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (const T* known = get()) return known;
      if (!building_) break;
      const std::uint64_t awaited = builds_ended_ + 1;
      cv_.wait(lock, [&] { return builds_ended_ >= awaited; });
      if (const T* known = get()) return known;
      // The build waited for failed: share its error. (A build that threw, or one lost to a
      // fork, left no error: this caller may build.)
      if (failed_build_ == awaited && failure_) return std::unexpected(*failure_);
    }
    building_ = true;
    lock.unlock();

    std::optional<Result<std::unique_ptr<T>>> built;
    try {
      orvalune::isolated([&] { built.emplace(build()); });
    } catch (...) {
      end_build(std::nullopt);
      throw;
    }
    if (!*built) {
      end_build(built->error());
      return std::unexpected(std::move(*built).error());
    }
    const T& kept = publish(std::move(**built));
    end_build(std::nullopt);
    return &kept;
  }

  // Publishes `candidate` unless a value is already there; returns the value that stays.
  const T& publish(std::unique_ptr<T> candidate) const {
    T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, candidate.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return *candidate.release();
    }
    return *expected;  // the loser's candidate is freed on return
  }

 private:
  void end_build(std::optional<Error> failure) const noexcept {
    {
      std::lock_guard lock(mutex_);
      building_ = false;
      ++builds_ended_;
      failed_build_ = failure ? builds_ended_ : 0;
      failure_ = std::move(failure);
    }
    cv_.notify_all();
  }

  void fork_prepare() noexcept override { mutex_.lock(); }
  void fork_parent() noexcept override { mutex_.unlock(); }
  void fork_child() noexcept override {
    // The child's only thread: no waiter, and no builder (it stayed in the parent).
    new (&mutex_) std::mutex();
    new (&cv_) std::condition_variable();
    if (building_) {
      building_ = false;
      ++builds_ended_;
      failed_build_ = 0;
    }
  }

  mutable std::atomic<T*> value_{nullptr};
  // Guard the build in progress, if any; held only to change or test these.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool building_ = false;
  mutable std::uint64_t builds_ended_ = 0;
  mutable std::uint64_t failed_build_ = 0;  // the number of the build failure_ came from
  mutable std::optional<Error> failure_;
};

}  // namespace orvalune::pod5
