#pragma once
// A lazily computed value with first-writer-wins publication. No lock is held while the value is
// computed: two threads that both find the cell empty may both compute, the first to publish wins
// and the other's value is dropped. A failed computation publishes nothing, so the next caller
// tries again. Once published, the value never changes and is read without locking; references
// to it stay valid for the life of the cell.

#include <atomic>
#include <memory>

namespace orvalune::pod5 {

template <class T>
class PublishOnce {
 public:
  PublishOnce() = default;
  PublishOnce(const PublishOnce&) = delete;
  PublishOnce& operator=(const PublishOnce&) = delete;
  ~PublishOnce() { delete value_.load(std::memory_order_acquire); }

  // The published value, or nullptr while none is.
  const T* get() const noexcept { return value_.load(std::memory_order_acquire); }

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
  mutable std::atomic<T*> value_{nullptr};
};

}  // namespace orvalune::pod5
