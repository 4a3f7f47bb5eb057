#pragma once
// The one data-parallel pool of the process: oneTBB's work-stealing scheduler in one arena,
// created on first use. The calling thread joins the work and returns when all of it is done.
// Results are written by index, so their order never depends on scheduling.
//
// Its size (pool_threads) is fixed when it starts: NERIT_NUM_THREADS when that is a positive
// integer, otherwise the processors this process may run on (CPU affinity), capped by the cgroup's
// CPU quota: a container limited to two CPUs on a 64-core machine would otherwise run 64 threads
// that the kernel throttles in turn.
//
// A process forked from one whose scheduler had started does not use it: the scheduler's
// threads did not survive the fork, and its shared state may have been copied in the middle of
// an update by one of them (a child forked while other threads ran parallel loops was seen to
// wait forever in its first loop). Such a child gets a small pool of its own instead, sized the
// same way, whose threads start at its first loop and serve every later one (a DataLoader worker
// runs thousands of loops; starting threads for each cost more than the work of small ones). A
// loop started inside one of its threads runs on that thread. That pool is fork-aware too: a
// grandchild restarts it.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "orvalune/fork_safety.hpp"

namespace orvalune {

namespace detail {

// The process that started the scheduler (0: none yet). A child reads its parent's value, which
// is how it knows.
inline std::atomic<pid_t> scheduler_process{0};

// Set on the threads of a forked child's pool, and on a caller while it works on its own loop.
inline thread_local bool in_child_loop = false;

// Set while a thread runs the work of isolated(): its loops wait only for their own tasks.
inline thread_local bool in_isolated = false;

struct IsolatedMark {
  explicit IsolatedMark(bool on) noexcept : was(std::exchange(in_isolated, on)) {}
  ~IsolatedMark() { in_isolated = was; }
  IsolatedMark(const IsolatedMark&) = delete;
  IsolatedMark& operator=(const IsolatedMark&) = delete;
  bool was;
};

inline unsigned processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// A whole decimal number in [1, limit], or nothing: signs, spaces, other characters and overflow
// all make it nothing.
inline std::optional<unsigned long long> positive_number(const std::string& text,
                                                         unsigned long long limit) noexcept {
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (v == 0 || v > limit) return std::nullopt;
  return v;
}

inline std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// CPUs a quota of `quota` microseconds per `period` allows: rounded up (1.5 CPUs keep two threads
// busy part of the time), at least one.
inline unsigned quota_cpus(unsigned long long quota, unsigned long long period) noexcept {
  const unsigned long long n = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<unsigned long long>(n, 1, std::numeric_limits<unsigned>::max()));
}

// The CPU limit of the cgroup mounted at `root`: cgroup v2's cpu.max ("max 100000" for none,
// "200000 100000" for two CPUs), else cgroup v1's cpu.cfs_quota_us / cpu.cfs_period_us (-1 for
// none). Nothing when there is no limit or it cannot be read.
inline std::optional<unsigned> cgroup_cpu_limit(const std::string& root) {
  constexpr unsigned long long kMax = 1ULL << 50;
  if (auto line = first_line(root + "/cpu.max")) {
    const auto space = line->find(' ');
    if (space == std::string::npos) return std::nullopt;
    const auto quota = positive_number(line->substr(0, space), kMax);
    const auto period = positive_number(line->substr(space + 1), kMax);
    if (!quota || !period) return std::nullopt;  // "max", or unreadable
    return quota_cpus(*quota, *period);
  }
  for (const char* dir : {"/cpu", "/cpu,cpuacct", ""}) {
    const auto quota = first_line(root + dir + "/cpu.cfs_quota_us");
    const auto period = first_line(root + dir + "/cpu.cfs_period_us");
    if (!quota || !period) continue;
    const auto q = positive_number(*quota, kMax), p = positive_number(*period, kMax);
    if (!q || !p) return std::nullopt;  // -1: no quota
    return quota_cpus(*q, *p);
  }
  return std::nullopt;
}

inline constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
inline constexpr unsigned kMaxThreads = 4096;

}  // namespace detail

// The number of threads a pool started now would have, the caller included: NERIT_NUM_THREADS
// when it is a positive integer (at most 4096; anything else is ignored), otherwise the CPUs of
// this process's affinity mask, capped by the CPU quota of the cgroup mounted at `cgroup_root`.
inline unsigned pool_threads(const std::string& cgroup_root = detail::kCgroupRoot) {
  if (const char* env = std::getenv("NERIT_NUM_THREADS")) {
    if (auto n = detail::positive_number(env, detail::kMaxThreads)) return static_cast<unsigned>(*n);
  }
  unsigned n = detail::processors();
  if (auto limit = detail::cgroup_cpu_limit(cgroup_root)) n = std::min(n, *limit);
  return std::max(1u, n);
}

namespace detail {

// The scheduler's arena, sized once by pool_threads when this process starts the pool. The
// global_control keeps any other arena of the process (Arrow's, a caller's) to the same limit.
inline tbb::task_arena& scheduler_arena() {
  static tbb::task_arena* arena = [] {
    const int n = static_cast<int>(pool_threads());
    // Both kept for the life of the process on purpose (loops may still run from static
    // destructors at exit), each held by a static pointer so that leak checkers see them reachable.
    static tbb::global_control* limit =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
    (void)limit;
    return new tbb::task_arena(n);
  }();
  return *arena;
}

// True when this process may use the scheduler; marks it started by this process if no one had.
inline bool scheduler_usable() noexcept {
  const pid_t self = ::getpid();
  pid_t owner = scheduler_process.load(std::memory_order_acquire);
  if (owner == 0 && scheduler_process.compare_exchange_strong(owner, self)) return true;
  return owner == self;
}

// The pool of a forked child: pool_threads() - 1 threads started at its first loop and kept for
// the life of the process. Loops queue as jobs; each job hands out chunks of `grain` indices in
// order to its caller and to every pool thread that joins it. The first exception a body throws
// stops the handing out and is rethrown by the caller once every thread has left the job.
class ChildPool final : ForkParticipant {
 public:
  static ChildPool& instance() {
    static ChildPool* pool = new ChildPool();  // never destroyed: its threads outlive statics
    return *pool;
  }

  template <class Body>
  void run(std::size_t n, Body& body, std::size_t grain) {
    Job job;
    job.n = n;
    job.grain = grain;
    job.body = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
    job.call = [](void* b, std::size_t i) { (*static_cast<Body*>(b))(i); };
    const bool shared = !in_child_loop && start_threads() && (n + grain - 1) / grain > 1;
    if (shared) {
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back(&job);
      }
      work_wanted_.notify_all();
    }
    const bool was_in_loop = in_child_loop;
    in_child_loop = true;
    work(job);
    in_child_loop = was_in_loop;
    if (shared) {
      std::unique_lock lock(mutex_);
      retire(job);
      job_left_.wait(lock, [&] { return job.active == 0; });
    }
    if (job.first) std::rethrow_exception(job.first);
  }

  // Threads running now (tests): 0 before the first loop and right after a fork.
  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  struct Job {
    std::size_t n = 0, grain = 1;
    void* body = nullptr;
    void (*call)(void*, std::size_t) = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex first_mutex;  // lives only during the loop, which no fork outlives in this process
    std::exception_ptr first;
    std::size_t active = 0;  // pool threads inside (under the pool's mutex)
    bool queued = true;
  };

  ChildPool() { ForkRegistry::instance().add(this); }

  static void work(Job& job) noexcept {
    try {
      for (;;) {
        if (job.failed.load(std::memory_order_relaxed)) return;
        const std::size_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
        if (begin >= job.n) return;
        const std::size_t end = std::min(job.n, begin + job.grain);
        for (std::size_t i = begin; i < end; ++i) job.call(job.body, i);
      }
    } catch (...) {
      std::lock_guard lock(job.first_mutex);
      if (!job.first) job.first = std::current_exception();
      job.failed.store(true, std::memory_order_relaxed);
    }
  }

  // Takes a job off the queue, so that no thread joins it any more (under the mutex).
  void retire(Job& job) noexcept {
    if (!job.queued) return;
    job.queued = false;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (*it == &job) {
        jobs_.erase(it);
        break;
      }
    }
  }

  // Starts the threads unless they run already; false when none could be started.
  bool start_threads() {
    std::lock_guard lock(mutex_);
    if (!wanted_) wanted_ = pool_threads() - 1;
    while (started_ < *wanted_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        wanted_ = started_;  // no more threads to be had: the ones started and callers do the rest
        break;
      }
      ++started_;
    }
    return started_ > 0;
  }

  void serve() {
    in_child_loop = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_wanted_.wait(lock, [&] { return !jobs_.empty(); });
      Job& job = *jobs_.front();
      ++job.active;
      lock.unlock();
      work(job);
      lock.lock();
      retire(job);  // handed out entirely: the next thread takes the next job
      if (--job.active == 0) job_left_.notify_all();
    }
  }

  void fork_prepare() noexcept override { mutex_.lock(); }
  void fork_parent() noexcept override { mutex_.unlock(); }
  void fork_child() noexcept override {
    // None of the threads came along, nor the loops of the parent's threads: start afresh, and
    // size the pool again at the next loop (the child may have its own NERIT_NUM_THREADS).
    new (&mutex_) std::mutex();
    new (&work_wanted_) std::condition_variable();
    new (&job_left_) std::condition_variable();
    new (&jobs_) std::deque<Job*>();  // the parent's queue is leaked, not freed mid-fork
    started_ = 0;
    wanted_.reset();
  }

  std::mutex mutex_;
  std::condition_variable work_wanted_;
  std::condition_variable job_left_;
  std::deque<Job*> jobs_;
  std::size_t started_ = 0;
  std::optional<std::size_t> wanted_;
};

}  // namespace detail

// Runs body(i) for every i in [0, n). `grain` is the smallest number of indices a task takes.
template <class Body>
void parallel_for(std::size_t n, Body&& body, std::size_t grain = 1) {
  if (n == 0) return;
  if (n == 1) {
    body(std::size_t{0});
    return;
  }
  if (grain == 0) grain = 1;
  if (!detail::scheduler_usable()) return detail::ChildPool::instance().run(n, body, grain);
  const auto loop = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                      });
  };
  if (!detail::in_isolated) return detail::scheduler_arena().execute(loop);
  // The loop's own tasks only. Loops its bodies start inherit that isolation from the scheduler.
  const detail::IsolatedMark inner(false);
  detail::scheduler_arena().execute([&] { tbb::this_task_arena::isolate(loop); });
}

// Runs f() so that, while this thread waits for the loops f starts, it takes only their tasks,
// never an outer task of the pool (one that may need what f is building). Each loop isolates
// itself when it starts, so work that starts none (a small file's index) never starts the pool.
// The loops of a forked child never hand a thread outer work.
template <class F>
void isolated(F&& f) {
  const detail::IsolatedMark mark(true);
  f();
}

// Maps [0, n) through f into a vector in input order: out[i] = f(i).
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& f, std::size_t grain = 1) {
  std::vector<T> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = f(i); }, grain);
  return out;
}

}  // namespace orvalune
