// Process-wide state under concurrency and fork: expensive once-cells are built by one caller
// while the others wait for it (and share its failure), and a child forked while other threads
// are inside the caches, a Reader or a build reads normally instead of hanging on a lock that a
// thread of its parent held.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvalune/pod5/bulk.hpp"
#include "orvalune/pod5/reader/cache.hpp"
#include "orvalune/pod5/reader/dataset.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/reader/publish_once.hpp"
#include "orvalune/pod5/reader/read_index.hpp"
#include "p5s_fixture.hpp"
#include "suite_setup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvalune::pod5;
using orvalune::pod5::testing::Scenario;

// Runs `child` in a forked process that is killed after `seconds`; true when it exited with 0.
// A child that hangs on a lock is killed by the alarm and counts as a failure, never a hang.
template <class F>
bool in_child(F&& child, unsigned seconds = 20) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    alarm(seconds);
    _exit(child() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ProcessState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup_.run([] { tree_ = new Scenario(orvalune::pod5::testing::write_scenario("tree")); });
  }
  static void TearDownTestSuite() {
    if (tree_) fs::remove_all(tree_->dir);
    delete tree_;
  }
  void SetUp() override { setup_.check(); }
  static inline suite::Setup setup_;
  static Scenario* tree_;
};
Scenario* ProcessState::tree_ = nullptr;

// Eight threads released at once ask a fresh file for its read index, or a fresh run for its
// identifier index: one of them builds it, the others wait and get the same index.
TEST_F(ProcessState, ConcurrentFirstCallersShareOneBuild) {
  constexpr int kThreads = 8;
  struct Case {
    const char* what;
    std::uint64_t IndexBuildCounts::*count;
  };
  for (const Case c : {Case{"read index", &IndexBuildCounts::read_index}, Case{"id index", &IndexBuildCounts::id_index}}) {
    std::vector<DatasetFile> files;
    for (const auto& f : tree_->files) {
      auto reader = Reader::open(tree_->path(f.file));
      ASSERT_TRUE(reader) << reader.error().message();
      files.push_back({tree_->path(f.file), *reader});
    }
    const Dataset run(files);
    const Reader& first = *files.front().reader;

    const std::uint64_t before = index_build_counts().*c.count;
    std::latch start(kThreads);
    std::vector<const void*> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        if (c.count == &IndexBuildCounts::read_index) {
          auto index = first.read_index();
          got[t] = index ? static_cast<const void*>(*index) : nullptr;
        } else {
          auto index = run.id_index();
          got[t] = index ? static_cast<const void*>(*index) : nullptr;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(index_build_counts().*c.count - before, 1u) << c.what;
    EXPECT_NE(got[0], nullptr) << c.what;
    EXPECT_EQ(std::set<const void*>(got.begin(), got.end()).size(), 1u) << c.what;
  }
}

// A failed build is returned to the callers that waited for it, not built again by each of
// them; the next caller after it tries again.
TEST(PublishOnceCell, FailureGoesToItsWaitersAndTheNextCallerRetries) {
  constexpr int kThreads = 8;
  PublishOnce<int> cell;
  std::atomic<int> builds{0}, arrived{0};
  auto failing = [&]() -> Result<std::unique_ptr<int>> {
    ++builds;
    // Fail only once every caller has arrived (and had time to start waiting).
    while (arrived.load() < kThreads) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::unexpected(Error::invalid_state("no value today"));
  };
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++arrived;
      auto got = cell.get_or_build(failing);
      errors[t] = got ? "built" : got.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(std::set<std::string>(errors.begin(), errors.end()).size(), 1u);
  EXPECT_NE(errors[0].find("no value today"), std::string::npos) << errors[0];

  auto later = cell.get_or_build([&]() -> Result<std::unique_ptr<int>> {
    ++builds;
    return std::make_unique<int>(5);
  });
  ASSERT_TRUE(later);
  EXPECT_EQ(**later, 5);
  EXPECT_EQ(builds.load(), 2);
}

// A child forked while a thread of its parent is building has no builder to wait for: its first
// caller builds the value itself.
TEST(PublishOnceCell, ChildForkedDuringABuildBuildsItsOwn) {
  PublishOnce<int> cell;
  std::atomic<bool> building{false}, release{false};
  std::thread builder([&] {
    auto got = cell.get_or_build([&]() -> Result<std::unique_ptr<int>> {
      building = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::make_unique<int>(1);
    });
    EXPECT_TRUE(got && **got == 1);
  });
  while (!building.load()) std::this_thread::yield();
  EXPECT_TRUE(in_child([&] {
    auto got = cell.get_or_build([] { return Result<std::unique_ptr<int>>(std::make_unique<int>(2)); });
    return got && **got == 2;
  }, 10));
  release = true;
  builder.join();
  EXPECT_EQ(*cell.get(), 1);
}

// Two threads read through the caches in a loop (one of them also drops readers, so files are
// reopened and their cells rebuilt) while the main thread forks a thousand children, each of
// which reads one read and checks its samples. Every lock involved may be held by a reader
// thread at the moment of a fork; with plain mutexes a child would sooner or later hang.
TEST_F(ProcessState, ChildrenForkedWhileThreadsReadCanRead) {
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
  constexpr int kForks = 1000;
  const std::string root = tree_->dir.string();
  const auto& want = tree_->reads[tree_->reads.size() / 2];
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < tree_->reads.size(); i += 37) ids.push_back(tree_->reads[i].id);
  const fs::path some_file = tree_->path(tree_->files.front().file);

  std::atomic<bool> stop{false};
  std::atomic<int> parent_faults{0};
  auto reader_loop = [&](bool drop) {
    for (std::uint64_t k = 0; !stop.load(); ++k) {
      auto got = read_signals_by_ids(root, ids);
      if (!got || got->size() != ids.size()) ++parent_faults;
      if (drop && k % 4 == 0) {
        if (auto r = cached_reader(some_file)) forget_reader(**r);
      }
    }
  };
  std::thread a(reader_loop, false), b(reader_loop, true);

  int children_ok = 0;
  for (int f = 0; f < kForks; ++f) {
    children_ok += in_child([&] {
      const std::string id = want.id;
      auto got = read_signals_by_ids(root, std::span<const std::string>(&id, 1));
      return got && got->size() == 1 && (*got)[0].signal == want.samples;
    });
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(children_ok, kForks);
  EXPECT_EQ(parent_faults.load(), 0);
}

}  // namespace
