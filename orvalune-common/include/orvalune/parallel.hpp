#pragma once
// The one data-parallel pool of the process: oneTBB's work-stealing scheduler, one worker per
// processor, created on first use. The calling thread joins the work and returns when all of it
// is done. Results are written by index, so their order never depends on scheduling.
//
// A process forked from one whose scheduler had started does not use it: the scheduler's
// threads did not survive the fork, and its shared state may have been copied in the middle of
// an update by one of them (a child forked while other threads ran parallel loops was seen to
// wait forever in its first loop). Such a child runs each loop on threads of its own, started
// for the loop; a loop started inside one of them runs on the thread that starts it.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace orvalune {

namespace detail {

// The process that started the scheduler (0: none yet). The only state of this header, and it
// holds no resource: a child reads its parent's value, which is how it knows.
inline std::atomic<pid_t> scheduler_process{0};

// True when this process may use the scheduler; marks it started by this process if no one had.
inline bool scheduler_usable() noexcept {
  const pid_t self = ::getpid();
  pid_t owner = scheduler_process.load(std::memory_order_acquire);
  if (owner == 0 && scheduler_process.compare_exchange_strong(owner, self)) return true;
  return owner == self;
}

// Set on the threads a forked child starts for a loop.
inline thread_local bool in_child_loop = false;

inline unsigned processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// [0, n) in chunks of `grain` indices, handed out in order to the caller and to processors() - 1
// threads started for this loop. The first exception a body throws stops the handing out and is
// rethrown here once every thread has stopped, as the scheduler does.
template <class Body>
void child_loop(std::size_t n, Body& body, std::size_t grain) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex first_mutex;
  auto work = [&] {
    try {
      for (;;) {
        if (failed.load(std::memory_order_relaxed)) return;
        const std::size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
        if (begin >= n) return;
        const std::size_t end = std::min(n, begin + grain);
        for (std::size_t i = begin; i < end; ++i) body(i);
      }
    } catch (...) {
      std::lock_guard lock(first_mutex);
      if (!first) first = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> threads;
  if (!in_child_loop) {
    const std::size_t chunks = (n + grain - 1) / grain;
    const std::size_t extra = std::min<std::size_t>(processors() - 1, chunks - 1);
    threads.reserve(extra);
    for (std::size_t t = 0; t < extra; ++t) {
      try {
        threads.emplace_back([&] {
          in_child_loop = true;
          work();
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones started and the caller do the rest
      }
    }
  }
  const bool was_in_loop = in_child_loop;
  in_child_loop = true;
  work();
  in_child_loop = was_in_loop;
  for (std::thread& t : threads) t.join();
  if (first) std::rethrow_exception(first);
}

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
  if (!detail::scheduler_usable()) return detail::child_loop(n, body, grain);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                    });
}

// Runs f() so that, while this thread waits for the loops f starts, it takes only their tasks,
// never an outer task of the pool. The loops of a forked child never hand a thread outer work.
template <class F>
void isolated(F&& f) {
  if (!detail::scheduler_usable()) return f();
  tbb::this_task_arena::isolate(f);
}

// Maps [0, n) through f into a vector in input order: out[i] = f(i).
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& f, std::size_t grain = 1) {
  std::vector<T> out(n);
  parallel_for(n, [&](std::size_t i) { out[i] = f(i); }, grain);
  return out;
}

}  // namespace orvalune
