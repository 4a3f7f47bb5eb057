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

    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      alarm(10);
      const bool free = m.try_lock();
      _exit(free && first == second ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n_mutexes;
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

    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      alarm(10);
      { const orvalune::ForeignSection own; }
      _exit((first == second) == c.whole_in_child ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.section.count() << " ms";
    worker.join();
  }
}

}  // namespace
