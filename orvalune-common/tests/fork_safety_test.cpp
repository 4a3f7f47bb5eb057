// Locks listed in the fork registry: a fork waits for the holder to leave its critical section,
// and the child gets the lock free and the guarded state whole.

#include <orvalune/fork_safety.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs check() in a forked child (bounded by an alarm); whether it returned true there.
template <class F>
bool in_child(F&& check) {
  const pid_t pid = fork();
  if (pid == -1) return false;
  if (pid == 0) {
    alarm(10);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The other thread holds the lock across the fork and is midway through a two-step update.
TEST(ForkSafeMutex, ChildForkedWhileAnotherThreadHoldsItGetsItFreeAndConsistent) {
  for (int n_mutexes : {1, 3}) {  // the one held, alone and among others
    std::vector<std::unique_ptr<orvalune::ForkSafeMutex>> mutexes;
    for (int i = 0; i < n_mutexes; ++i) mutexes.push_back(std::make_unique<orvalune::ForkSafeMutex>());
    orvalune::ForkSafeMutex& m = *mutexes[n_mutexes / 2];
    int first = 0, second = 0;  // equal whenever m is free
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      std::lock_guard lock(m);
      ++first;
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ++second;
    });
    while (!holding.load()) std::this_thread::yield();

    EXPECT_TRUE(in_child([&] { return m.try_lock() && first == second; })) << n_mutexes;
    holder.join();
    // The parent's lock is released after the fork, not left held by it.
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }
}

// A fork waits for a foreign section under way (code whose locks are not listed), so that the
// child gets the section's work whole; one that outlasts the wait delays the fork, never hangs it,
// and the child can start sections of its own either way.
TEST(ForeignSection, ForkWaitsForSectionsUnderWayForABoundedTime) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds section;
    bool whole_in_child;
  };
  for (const Case c : {Case{milliseconds(100), true},
                       Case{orvalune::ForkRegistry::kForeignWait + milliseconds(1000), false}}) {
    std::atomic<int> first{0}, second{0};
    std::atomic<bool> inside{false};
    std::thread worker([&] {
      const orvalune::ForeignSection section;
      ++first;
      inside = true;
      std::this_thread::sleep_for(c.section);
      ++second;
    });
    while (!inside.load()) std::this_thread::yield();

    EXPECT_TRUE(in_child([&] {
      { const orvalune::ForeignSection own; }
      return (first == second) == c.whole_in_child;
    })) << c.section.count() << " ms";
    worker.join();
  }
}

}  // namespace
