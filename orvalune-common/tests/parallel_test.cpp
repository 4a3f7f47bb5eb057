#include <orvalune/parallel.hpp>

#include <atomic>
#include <numeric>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A child forked while other threads of its parent are inside loops: its own loops (nested ones
// too) must finish with every index visited once, and a body's exception must reach the caller.
// Before the child kept off the parent's scheduler, about one fork in 500 here left a child
// waiting forever in its first loop.
int child_checks() {
  constexpr std::size_t n = 20000;
  std::vector<std::atomic<int>> hits(n);
  orvalune::parallel_for(n, [&](std::size_t i) {
    if (i % 5000 == 0) orvalune::parallel_for(8, [&](std::size_t) { hits[i].fetch_add(0); });
    hits[i].fetch_add(1);
  }, 16);
  for (auto& h : hits)
    if (h.load() != 1) return 2;
  try {
    orvalune::parallel_for(n, [](std::size_t i) {
      if (i == 777) throw std::runtime_error("body failed");
    });
    return 3;
  } catch (const std::runtime_error&) {
  }
  return 0;
}

TEST(Parallel, ChildForkedWhileOtherThreadsRunLoopsRunsItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  // This compiler's AddressSanitizer allocator takes no lock across fork: a child forked while
  // other threads allocate can wait forever in malloc with none of our code involved.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe with threads";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      while (!stop.load()) {
        std::vector<int> v(20000);
        orvalune::parallel_for(v.size(), [&](std::size_t i) { v[i] = static_cast<int>(i); }, 64);
      }
    });
  }
  int hung = 0, failed = 0;
  for (int f = 0; f < 150 && hung == 0; ++f) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) _exit(child_checks());
    int status = 0;
    bool done = false;
    for (int w = 0; w < 2000 && !done; ++w) {  // up to 20 s on a loaded machine
      done = waitpid(pid, &status, WNOHANG) == pid;
      if (!done) usleep(10000);
    }
    if (!done) {
      ++hung;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
