#include <orvalune/parallel.hpp>

#include <atomic>
#include <numeric>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/syscall.h>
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
  // qemu's user mode aborts (an assertion in its CPU set-up) in a child forked from a
  // multithreaded process as soon as that child starts a thread: the make target that runs
  // these tests under it says so in NERIT_EMULATOR.
  if (const char* emulator = std::getenv("NERIT_EMULATOR"))
    GTEST_SKIP() << "under " << emulator << ", a child forked from a threaded process cannot start threads";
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

// A cgroup directory holding the given files, for the sizing to read instead of the real one.
class FakeCgroup {
 public:
  explicit FakeCgroup(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalune_cgroup_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const auto& [name, text] : files) {
      std::filesystem::create_directories((root_ / name).parent_path());
      std::ofstream(root_ / name) << text;
    }
  }
  ~FakeCgroup() { std::filesystem::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

TEST(PoolSize, CgroupQuotaCapsTheThreads) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<unsigned> limit;
  };
  const Case cases[] = {
      {{{"cpu.max", "max 100000\n"}}, std::nullopt},
      {{{"cpu.max", "200000 100000\n"}}, 2u},
      {{{"cpu.max", "150000 100000\n"}}, 2u},    // a partial CPU rounds up
      {{{"cpu.max", "50000 100000\n"}}, 1u},     // never below one
      {{{"cpu.max", "1 1000000\n"}}, 1u},
      {{{"cpu.max", "6400000 100000"}}, 64u},    // no newline
      {{{"cpu.max", "-1 100000\n"}}, std::nullopt},
      {{{"cpu.max", "200000\n"}}, std::nullopt},  // malformed
      {{{"cpu.max", ""}}, std::nullopt},
      {{{"cpu/cpu.cfs_quota_us", "300000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 3u},
      {{{"cpu,cpuacct/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, 3u},
      {{{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {{}, std::nullopt},
  };
  const char* saved = std::getenv("NERIT_NUM_THREADS");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("NERIT_NUM_THREADS");
  const unsigned cpus = orvalune::detail::processors();
  for (const Case& c : cases) {
    FakeCgroup cg(c.files);
    const std::string what = c.files.empty() ? "no files" : c.files.front().first + "=" + c.files.front().second;
    EXPECT_EQ(orvalune::detail::cgroup_cpu_limit(cg.root()), c.limit) << what;
    EXPECT_EQ(orvalune::pool_threads(cg.root()), c.limit ? std::min(cpus, *c.limit) : cpus) << what;
  }
  if (keep) setenv("NERIT_NUM_THREADS", keep->c_str(), 1);
}

TEST(PoolSize, EnvironmentSetsItWhenAPositiveInteger) {
  FakeCgroup two(std::vector<std::pair<std::string, std::string>>{{"cpu.max", "200000 100000\n"}});
  const char* saved = std::getenv("NERIT_NUM_THREADS");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("NERIT_NUM_THREADS");
  const unsigned fallback = orvalune::pool_threads(two.root());
  const std::pair<const char*, unsigned> cases[] = {
      {"1", 1},   {"3", 3},          {"16", 16},         // above the quota too: the user decides
      {"4096", 4096},                {"4097", fallback}, {"0", fallback},
      {"-2", fallback},              {"+2", fallback},   {" 2", fallback},
      {"2x", fallback},              {"1.5", fallback},  {"", fallback},
      {"99999999999999999999999", fallback},
  };
  for (const auto& [text, want] : cases) {
    setenv("NERIT_NUM_THREADS", text, 1);
    EXPECT_EQ(orvalune::pool_threads(two.root()), want) << '"' << text << '"';
  }
  if (keep) setenv("NERIT_NUM_THREADS", keep->c_str(), 1);
  else unsetenv("NERIT_NUM_THREADS");
}

// A child of a process whose pool had started runs its loops on one pool of its own, sized by
// its NERIT_NUM_THREADS, whose threads serve every loop rather than being started per loop.
TEST(Parallel, ForkedChildKeepsOnePoolForAllItsLoops) {
  // qemu's user mode aborts (an assertion in its CPU set-up) in a child forked from a
  // multithreaded process as soon as that child starts a thread: the make target that runs
  // these tests under it says so in NERIT_EMULATOR.
  if (const char* emulator = std::getenv("NERIT_EMULATOR"))
    GTEST_SKIP() << "under " << emulator << ", a child forked from a threaded process cannot start threads";
  orvalune::parallel_for(64, [](std::size_t) {});  // the parent's pool starts
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(20);
    setenv("NERIT_NUM_THREADS", "3", 1);
    std::mutex m;
    std::set<long> tids;
    for (int loop = 0; loop < 40; ++loop) {
      orvalune::parallel_for(16, [&](std::size_t) {
        // Long enough that the pool's threads join in.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
        while (std::chrono::steady_clock::now() < until) {}
        std::lock_guard lock(m);
        tids.insert(static_cast<long>(syscall(SYS_gettid)));
      });
    }
    // Kernel thread ids are not reused that soon: threads started per loop would show ~80.
    const bool pooled = tids.size() >= 2 && tids.size() <= 3 && orvalune::detail::ChildPool::instance().threads() == 2;
    _exit(pooled && child_checks() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
