#include <orvalune/parallel.hpp>

#include <atomic>
#include <numeric>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Parallel, MapKeepsInputOrderWhateverTheSchedule) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u, 100000u}) {
    auto out = orvalune::parallel_map<std::size_t>(n, [](std::size_t i) {
      // Uneven work so that tasks finish out of order.
      std::size_t acc = i;
      for (std::size_t k = 0; k < (i % 17) * 50; ++k) acc = acc * 31 + k;
      return i * 3 + (acc & 0);
    });
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i * 3) << "n=" << n << " i=" << i;
  }
}

TEST(Parallel, ForVisitsEveryIndexExactlyOnce) {
  constexpr std::size_t n = 50000;
  std::vector<std::atomic<int>> hits(n);
  orvalune::parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); }, 64);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST(Parallel, UsesMoreThanOneThreadWhenAvailable) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor";
  std::mutex m;
  std::set<std::thread::id> seen;
  std::atomic<int> started{0};
  orvalune::parallel_for(64, [&](std::size_t) {
    started.fetch_add(1);
    // Hold each task long enough that an idle worker steals the next one.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {}
    std::lock_guard lock(m);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(started.load(), 64);
  EXPECT_GE(seen.size(), 2u);
}

}  // namespace
