#pragma once
// Recycled sample buffers. A loader reads batch after batch and drops each batch's arrays; given
// back to malloc, those blocks return to the kernel, and every batch then pays for fresh pages
// (a fault, a clearing and a cgroup charge per 4 KiB). Buffers of one page or more come from a
// process-wide pool instead: a freed buffer waits in the pool for a later read of about its size.
//
// - Bounded: the pool holds at most `sample_pool_cap()` bytes (ORVALUNE_SAMPLE_POOL_MB, default
//   256 MiB, 0 turns pooling off); a buffer that would exceed it goes back to malloc.
// - Trimmed when idle: a buffer that has waited more than `kSamplePoolIdleSeconds` is given back
//   at the pool's next use (a loader that pauses longer pays fresh pages once, for one batch).
// - Only freed buffers are pooled: what a caller still holds is never the pool's.
// - Any thread may take or give back a buffer (one mutex, held for a list operation only).
// - fork: the mutex is held across fork, so the child starts with a consistent pool (holding the
//   parent's pooled buffers, copy-on-write).

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "orvalune/default_init_allocator.hpp"

namespace orvalune::pod5 {

// Smaller buffers stay with malloc, whose small-size bins the kernel does not reclaim.
inline constexpr std::size_t kSamplePoolMinBytes = 4096;
inline constexpr double kSamplePoolIdleSeconds = 10.0;
inline constexpr std::size_t kDefaultSamplePoolCap = std::size_t{256} << 20;

// A buffer of at least `bytes` bytes (pooled in classes from one page up), 64-byte aligned,
// uninitialised. Throws std::bad_alloc.
void* acquire_sample_block(std::size_t bytes);
// Gives back a buffer of acquire_sample_block; `bytes` is what was asked for then.
void release_sample_block(void* block, std::size_t bytes) noexcept;

struct SamplePoolStats {
  std::size_t pooled_bytes = 0;  // held for reuse now
  std::size_t cap_bytes = 0;
  std::uint64_t reused = 0;   // acquisitions served from the pool
  std::uint64_t fresh = 0;    // acquisitions that allocated
  std::uint64_t dropped = 0;  // buffers given back to malloc (over the cap or idle)
};
SamplePoolStats sample_pool_stats();

// The cap in bytes: ORVALUNE_SAMPLE_POOL_MB read at the pool's first use, unless set here.
std::size_t sample_pool_cap();
// Sets the cap (tests, embedders) and gives back what exceeds it.
void set_sample_pool_cap(std::size_t bytes);
// How long a buffer may wait before it is given back (kSamplePoolIdleSeconds unless set).
void set_sample_pool_idle_seconds(double seconds);
// Gives back every pooled buffer.
void trim_sample_pool();

// The allocator of sample vectors: pooled from one page up, plain operator new below. New
// elements are left uninitialised, as with DefaultInitAllocator (decoders overwrite every element
// right after sizing). A standalone allocator, not a std::allocator: whatever that one gains
// (allocate_at_least in C++23) would hand out blocks that deallocate gives to the pool.
template <class T>
struct PooledAllocator : orvalune::DefaultInitConstruct {
  using value_type = T;
  using is_always_equal = std::true_type;
  template <class U>
  struct rebind {
    using other = PooledAllocator<U>;
  };
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "pooled blocks are 64-byte aligned, small ones are not");

  PooledAllocator() noexcept = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kSamplePoolMinBytes) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(acquire_sample_block(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kSamplePoolMinBytes) return ::operator delete(p);
    release_sample_block(p, bytes);
  }

  // Every instance allocates from the same pool: any one frees what another allocated.
  template <class U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace orvalune::pod5
