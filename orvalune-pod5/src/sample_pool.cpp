#include "orvalune/pod5/sample_pool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "orvalune/fork_safety.hpp"
#include "orvalune/pod5/env.hpp"

namespace orvalune::pod5 {

namespace {

// Every pooled buffer sits behind a header of one cache line, which records its real capacity:
// a buffer may serve a request a little smaller than its size class, and must go back to its own
// class. The pool's lists are arrays of pointers beside the buffers, not links inside them, so
// that taking a buffer touches none of its (cold) memory.
struct alignas(64) Header {
  std::size_t capacity;
};
static_assert(sizeof(Header) == 64);

struct Waiting {
  Header* block;
  double since;  // when it came back
};

// Size classes: sixteen per power of two from one page up, so that a buffer is at most 1/16
// larger than the request that made it (a fresh buffer's untouched tail costs no memory, but
// its last page does). Class (m - 11) * 16 + (q - 17) holds q << (m - 4) bytes for
// 2^m < size <= 2^(m+1), 17 <= q <= 32.
constexpr std::size_t kClasses = (63 - 11) * 16;

std::size_t class_of(std::size_t bytes) {
  const int m = std::bit_width(bytes - 1) - 1;
  const std::size_t step = std::size_t{1} << (m - 4);
  const std::size_t q = (bytes + step - 1) / step;
  return static_cast<std::size_t>(m - 11) * 16 + (q - 17);
}

std::size_t class_bytes(std::size_t c) {
  const std::size_t m = c / 16 + 11, q = c % 16 + 17;
  return q << (m - 4);
}

// A request may take a waiting buffer of its own class or of the next three (at most ~1/5
// larger): batches of reads of similar lengths then find a buffer even when their class counts
// differ.
constexpr std::size_t kLargerClassesTaken = 3;

// A clock read per buffer: the coarse one (a few milliseconds of resolution) is enough for an
// idle limit of seconds and costs a fraction of the precise one.
double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void give_back(std::vector<Header*>& blocks) noexcept {
  for (Header* h : blocks) std::free(h);
  blocks.clear();
}

std::size_t cap_from_environment() {
  const auto mib = count_allow_zero("ORVALUNE_SAMPLE_POOL_MB");
  if (!mib) return kDefaultSamplePoolCap;
  return *mib >= (std::uint64_t{1} << 43) ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(*mib << 20);
}

class Pool {
 public:
  Pool() : cap_(cap_from_environment()), idle_(kSamplePoolIdleSeconds), last_sweep_(now_seconds()) {}

  static Pool& instance() {
    // Never destroyed: buffers are given back from thread exits and interpreter shutdown too.
    static Pool* pool = new Pool();
    return *pool;
  }

  void* acquire(std::size_t bytes) {
    // No allocation can be that large; beyond it the size classes would overflow.
    if (bytes > (std::size_t{1} << 62)) throw std::bad_alloc();
    // The smallest class is one page.
    const std::size_t c = class_of(std::max(bytes, kSamplePoolMinBytes));
    std::vector<Header*> expired;
    Header* found = nullptr;
    {
      std::lock_guard lock(mutex_);
      sweep_if_due(now_seconds(), expired);
      for (std::size_t k = c; k <= c + kLargerClassesTaken && k < kClasses && !found; ++k) {
        if (waiting_[k].empty()) continue;
        found = waiting_[k].back().block;
        waiting_[k].pop_back();
        pooled_ -= class_bytes(k);
      }
      ++(found ? stats_.reused : stats_.fresh);
    }
    give_back(expired);
    if (found) return found + 1;
    const std::size_t capacity = class_bytes(c);
    void* raw = nullptr;
    if (posix_memalign(&raw, alignof(Header), sizeof(Header) + capacity) != 0) throw std::bad_alloc();
    auto* h = static_cast<Header*>(raw);
    h->capacity = capacity;
    return h + 1;
  }

  void release(void* block) noexcept {
    Header* h = static_cast<Header*>(block) - 1;
    const std::size_t capacity = h->capacity;
    std::vector<Header*> dropped;
    bool kept = false;
    {
      std::lock_guard lock(mutex_);
      const double now = now_seconds();
      sweep_if_due(now, dropped);
      if (pooled_ + capacity <= cap_) {
        try {
          waiting_[class_of(capacity)].push_back({h, now});
          pooled_ += capacity;
          kept = true;
        } catch (const std::bad_alloc&) {
        }
      }
      if (!kept) ++stats_.dropped;
    }
    give_back(dropped);
    if (!kept) std::free(h);
  }

  SamplePoolStats stats() {
    std::lock_guard lock(mutex_);
    SamplePoolStats s = stats_;
    s.pooled_bytes = pooled_;
    s.cap_bytes = cap_;
    return s;
  }

  std::size_t cap() {
    std::lock_guard lock(mutex_);
    return cap_;
  }

  void set_idle(double seconds) {
    std::lock_guard lock(mutex_);
    idle_ = seconds;
  }

  // Sets the cap and gives back buffers, largest classes first, until the pool fits under it.
  void set_cap(std::size_t cap) {
    std::vector<Header*> dropped;
    {
      std::lock_guard lock(mutex_);
      cap_ = cap;
      for (std::size_t k = kClasses; k-- > 0 && pooled_ > cap_;) {
        while (!waiting_[k].empty() && pooled_ > cap_) {
          dropped.push_back(waiting_[k].back().block);
          waiting_[k].pop_back();
          pooled_ -= class_bytes(k);
          ++stats_.dropped;
        }
      }
    }
    give_back(dropped);
  }

 private:
  // Moves the buffers that have waited longer than the idle limit to `expired`. The lists are
  // walked a few times per idle period at most (once a second with the default limit); each is
  // in the order its buffers came back, so the expired ones are a prefix.
  void sweep_if_due(double now, std::vector<Header*>& expired) {
    if (now - last_sweep_ < idle_ / 10) return;
    last_sweep_ = now;
    for (std::size_t k = 0; k < kClasses; ++k) {
      auto& list = waiting_[k];
      std::size_t n = 0;
      while (n < list.size() && now - list[n].since > idle_) ++n;
      if (n == 0) continue;
      try {
        expired.reserve(expired.size() + n);
      } catch (const std::bad_alloc&) {
        return;  // kept for the next sweep
      }
      for (std::size_t i = 0; i < n; ++i) expired.push_back(list[i].block);
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
      pooled_ -= n * class_bytes(k);
      stats_.dropped += n;
    }
  }

  // Fork-safe: the child starts with a free mutex and the lists as the parent left them.
  ForkSafeMutex mutex_;
  std::array<std::vector<Waiting>, kClasses> waiting_;
  std::size_t pooled_ = 0;
  std::size_t cap_;
  double idle_;
  double last_sweep_;
  SamplePoolStats stats_;
};

}  // namespace

void* acquire_sample_block(std::size_t bytes) { return Pool::instance().acquire(bytes); }

void release_sample_block(void* block, std::size_t /*bytes*/) noexcept {
  if (block != nullptr) Pool::instance().release(block);
}

SamplePoolStats sample_pool_stats() { return Pool::instance().stats(); }

std::size_t sample_pool_cap() { return Pool::instance().cap(); }

void set_sample_pool_cap(std::size_t bytes) { Pool::instance().set_cap(bytes); }

void set_sample_pool_idle_seconds(double seconds) { Pool::instance().set_idle(seconds); }

void trim_sample_pool() {
  Pool& pool = Pool::instance();
  const std::size_t cap = pool.cap();
  pool.set_cap(0);
  pool.set_cap(cap);
}

}  // namespace orvalune::pod5
