// The process-wide pool of sample buffers: freed buffers serve later reads of about their size,
// the pool stays under its cap and gives back what waits too long, and it survives threads that
// take and give back buffers concurrently and a fork in the middle of that.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvalune/pod5/sample_pool.hpp"
#include "orvalune/pod5/samples.hpp"

namespace {

using namespace orvalune::pod5;

// Every test starts from an empty pool with the default limits.
class SamplePool : public ::testing::Test {
 protected:
  void SetUp() override {
    set_sample_pool_cap(kDefaultSamplePoolCap);
    set_sample_pool_idle_seconds(kSamplePoolIdleSeconds);
    trim_sample_pool();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(SamplePool, FreedBuffersServeLaterReadsOfAboutTheirSize) {
  const SamplePoolStats before = sample_pool_stats();
  void* a = acquire_sample_block(40'000);
  std::memset(a, 1, 40'000);
  release_sample_block(a, 40'000);
  EXPECT_GE(sample_pool_stats().pooled_bytes, 40'000u);

  // A little smaller or larger: the same buffer (its class holds up to 1/16 more, and a request
  // may take a buffer of the next three classes).
  void* b = acquire_sample_block(36'000);
  EXPECT_EQ(b, a);
  release_sample_block(b, 36'000);
  void* c = acquire_sample_block(40'500);
  EXPECT_EQ(c, a);
  std::memset(c, 2, 40'500);
  // Much smaller or larger: a buffer of its own.
  void* d = acquire_sample_block(20'000);
  void* e = acquire_sample_block(80'000);
  EXPECT_NE(d, a);
  EXPECT_NE(e, a);
  for (void* p : {c, d, e}) release_sample_block(p, p == c ? 40'500 : p == d ? 20'000 : 80'000);

  const SamplePoolStats after = sample_pool_stats();
  EXPECT_EQ(after.reused - before.reused, 2u);
  EXPECT_EQ(after.fresh - before.fresh, 3u);
}

TEST_F(SamplePool, VectorsOfSamplesGoThroughThePoolFromOnePageUp) {
  const SamplePoolStats before = sample_pool_stats();
  { Samples small(kSamplePoolMinBytes / 2 - 1); }  // malloc's
  const std::int16_t* data = nullptr;
  {
    Samples big(50'000);
    data = big.data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 64, 0u);
  }
  Samples again(50'000);
  EXPECT_EQ(again.data(), data);
  // A container that rebinds the allocator to its own element type pools those blocks too.
  using Words = std::vector<std::int32_t, std::allocator_traits<Samples::allocator_type>::rebind_alloc<std::int32_t>>;
  { Words words(50'000); }
  const SamplePoolStats after = sample_pool_stats();
  EXPECT_EQ(after.fresh - before.fresh, 2u);
  EXPECT_EQ(after.reused - before.reused, 1u);
}

// Only the allocator's own members may allocate: one inherited from std::allocator (C++23's
// allocate_at_least) would take a block from operator new that deallocate gives to the pool.
static_assert(!std::is_convertible_v<PooledAllocator<std::int16_t>*, std::allocator<std::int16_t>*>);

TEST_F(SamplePool, HoldsNoMoreThanItsCapAndGivesBackIdleBuffers) {
  set_sample_pool_cap(1 << 20);
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(acquire_sample_block(60'000));
  for (void* p : blocks) release_sample_block(p, 60'000);
  SamplePoolStats s = sample_pool_stats();
  EXPECT_LE(s.pooled_bytes, std::size_t{1} << 20);
  EXPECT_GT(s.pooled_bytes, std::size_t{1} << 19);

  set_sample_pool_cap(0);  // pooling off: everything goes back, and stays out
  EXPECT_EQ(sample_pool_stats().pooled_bytes, 0u);
  release_sample_block(acquire_sample_block(60'000), 60'000);
  EXPECT_EQ(sample_pool_stats().pooled_bytes, 0u);

  set_sample_pool_cap(kDefaultSamplePoolCap);
  set_sample_pool_idle_seconds(0.05);
  release_sample_block(acquire_sample_block(60'000), 60'000);
  EXPECT_GT(sample_pool_stats().pooled_bytes, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  void* fresh = acquire_sample_block(200'000);  // any use sweeps
  EXPECT_EQ(sample_pool_stats().pooled_bytes, 0u);
  release_sample_block(fresh, 200'000);
}

// Threads take buffers, fill them with their own pattern, check it and give them back; any
// buffer handed to two holders at once, or a list broken by a race, shows as a wrong pattern.
void churn(int id, std::atomic<bool>& stop, std::atomic<int>& faults) {
  std::vector<std::pair<std::int16_t*, std::size_t>> held;
  unsigned x = 12345u + static_cast<unsigned>(id);
  while (!stop.load(std::memory_order_relaxed)) {
    x = x * 1103515245u + 12345u;
    const std::size_t n = 2048 + (x >> 8) % 30'000;
    auto* p = static_cast<std::int16_t*>(acquire_sample_block(n * 2));
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::int16_t>(id);
    held.emplace_back(p, n);
    if (held.size() > 8) {
      auto [q, m] = held.front();
      held.erase(held.begin());
      for (std::size_t i = 0; i < m; ++i) {
        if (q[i] != id) {
          ++faults;
          break;
        }
      }
      release_sample_block(q, m * 2);
    }
  }
  for (auto [q, m] : held) release_sample_block(q, m * 2);
}

TEST_F(SamplePool, ThreadsAndForksShareItSafely) {
#if defined(__SANITIZE_ADDRESS__)
  // The threads below give buffers back to malloc while the children are forked, and this
  // compiler's AddressSanitizer allocator takes no lock across fork: a child can wait forever in
  // malloc with none of the pool's code involved (one child in 20 did, in one sanitizer run).
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe with threads";
#endif
  set_sample_pool_cap(4 << 20);  // small enough that buffers also go back to malloc
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int id = 1; id <= 4; ++id) threads.emplace_back(churn, id, std::ref(stop), std::ref(faults));

  // Each child uses the pool it inherited; a lock held by a thread that does not exist in the
  // child would hang it, a broken list would crash it.
  int children_ok = 0;
  for (int f = 0; f < 20; ++f) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      for (int i = 0; i < 200; ++i) {
        void* p = acquire_sample_block(10'000 + 100 * static_cast<std::size_t>(i));
        std::memset(p, 7, 10'000);
        release_sample_block(p, 10'000 + 100 * static_cast<std::size_t>(i));
      }
      _exit(sample_pool_stats().pooled_bytes <= (4u << 20) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    children_ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(children_ok, 20);
  EXPECT_EQ(faults.load(), 0);
  EXPECT_LE(sample_pool_stats().pooled_bytes, std::size_t{4} << 20);
}

}  // namespace
