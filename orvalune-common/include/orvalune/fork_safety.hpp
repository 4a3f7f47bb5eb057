#pragma once
// Process-wide locks that survive fork. A child process starts with one thread, a copy of the
// forking one; any lock another thread of the parent held at that moment stays held in the child
// forever, and the data it guarded may have been copied halfway through an update. A DataLoader
// that forks its workers while a prefetch thread of the parent is inside a cache lookup would
// leave that worker hung on its first read.
//
// Every such lock is a ForkParticipant, listed in one registry. Around fork(), the registry takes
// every listed lock (so no guarded state is mid-update when the memory is copied), releases them
// in the parent, and resets them in the child, whose copies then start unlocked and consistent.
//
// Rules for users:
// - A listed lock must be a leaf: never take another listed lock, and never construct or destroy
//   a ForkParticipant (which takes the registry's lock), while holding one. Otherwise the fork's
//   taking of every lock in list order could wait forever on a thread that waits for the fork.
// - Hold a listed lock only for short work: fork() waits for every holder to let go.
//
// Locks that are not ours cannot be listed: those of Arrow (its allocator's) and of the C++
// runtime's lock pool for atomic shared_ptr access, which Arrow's arrays use. A worker forked while
// a thread of the parent was opening a file (decoding its run-info table through Arrow) was seen
// to hang in its first read on one of them. Work that calls into Arrow therefore runs as a
// ForeignSection: a fork first waits for the sections under way to end (at most kForeignWait,
// so that a section waiting for something the forking thread holds, such as Python's GIL for an
// extension type defined in Python, delays the fork rather than hangs it), and no section starts
// until the fork is done. A section never starts while its thread holds a listed lock, and never
// waits for parallel work (whose threads may be held back by the fork).

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>

namespace orvalune {

class ForkRegistry;

// State that a fork must neither copy mid-update nor leave locked in the child.
class ForkParticipant {
 public:
  ForkParticipant(const ForkParticipant&) = delete;
  ForkParticipant& operator=(const ForkParticipant&) = delete;

  // Before fork, in the forking thread: take the lock(s), so that no other thread is inside.
  virtual void fork_prepare() noexcept = 0;
  // After fork, in the parent: release what fork_prepare took.
  virtual void fork_parent() noexcept = 0;
  // After fork, in the child (one thread): start afresh; the threads that used this are gone.
  virtual void fork_child() noexcept = 0;

 protected:
  ForkParticipant() = default;
  ~ForkParticipant() = default;

 private:
  friend class ForkRegistry;
  ForkParticipant* prev_ = nullptr;
  ForkParticipant* next_ = nullptr;
};

// The list of live participants (an intrusive list: joining and leaving allocate nothing).
class ForkRegistry {
 public:
  // Created on first use, never destroyed: participants leave it from static destructors too.
  // Throws std::system_error when the fork handlers cannot be installed (the next use retries).
  static ForkRegistry& instance() {
    static ForkRegistry* registry = new ForkRegistry();
    return *registry;
  }

  void add(ForkParticipant* p) noexcept {
    std::lock_guard lock(mutex_);
    p->prev_ = &head_;
    p->next_ = head_.next_;
    head_.next_->prev_ = p;
    head_.next_ = p;
  }

  void remove(ForkParticipant* p) noexcept {
    std::lock_guard lock(mutex_);
    p->prev_->next_ = p->next_;
    p->next_->prev_ = p->prev_;
    p->prev_ = p->next_ = nullptr;
  }

  // How many forks separate this process from the one that first used the registry: 0 there,
  // 1 in its children, and so on.
  std::uint64_t fork_depth() const noexcept { return fork_depth_; }

  // The longest a fork waits for foreign sections under way to end.
  static constexpr std::chrono::milliseconds kForeignWait{2000};

  // The calling thread's nesting of foreign sections.
  static std::size_t& foreign_depth() noexcept {
    static thread_local std::size_t n = 0;
    return n;
  }

  void enter_foreign() {
    std::unique_lock lock(gate_mutex_);
    gate_.wait(lock, [&] { return !forking_; });
    ++foreign_;
  }
  void leave_foreign() noexcept {
    std::lock_guard lock(gate_mutex_);
    if (--foreign_ == 0) gate_.notify_all();
  }

 private:
  // The list's ends: a sentinel that is never called.
  struct Head final : ForkParticipant {
    void fork_prepare() noexcept override {}
    void fork_parent() noexcept override {}
    void fork_child() noexcept override {}
  };

  ForkRegistry() {
    head_.prev_ = head_.next_ = &head_;
    const int rc = ::pthread_atfork(&prepare, &parent, &child);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_atfork");
  }

  // The foreign sections are waited for first, while every listed lock is still free for them to
  // take. The registry's lock is taken next and released last, so the list cannot change in
  // between.
  static void prepare() noexcept {
    ForkRegistry& r = instance();
    {
      std::unique_lock lock(r.gate_mutex_);
      r.forking_ = true;
      // A fork started from inside a section (a callback) waits for the others only.
      const std::size_t own = foreign_depth() > 0 ? 1 : 0;
      r.gate_.wait_for(lock, kForeignWait, [&] { return r.foreign_ == own; });
    }
    r.mutex_.lock();
    for (ForkParticipant* p = r.head_.next_; p != &r.head_; p = p->next_) p->fork_prepare();
  }
  static void parent() noexcept {
    ForkRegistry& r = instance();
    for (ForkParticipant* p = r.head_.prev_; p != &r.head_; p = p->prev_) p->fork_parent();
    r.mutex_.unlock();
    {
      std::lock_guard lock(r.gate_mutex_);
      r.forking_ = false;
    }
    r.gate_.notify_all();
  }
  static void child() noexcept {
    ForkRegistry& r = instance();
    for (ForkParticipant* p = r.head_.next_; p != &r.head_; p = p->next_) p->fork_child();
    ++r.fork_depth_;
    new (&r.mutex_) std::mutex();  // its holder, the forking thread, is not this thread
    // Sections of the parent's other threads did not come along (one that outlasted the wait
    // left its foreign state as it was: the child is no worse off than without the wait).
    new (&r.gate_mutex_) std::mutex();
    new (&r.gate_) std::condition_variable();
    r.foreign_ = 0;
    r.forking_ = false;
  }

  std::mutex mutex_;
  Head head_;
  std::uint64_t fork_depth_ = 0;
  std::mutex gate_mutex_;  // guards the two below
  std::condition_variable gate_;
  std::size_t foreign_ = 0;  // threads inside a foreign section
  bool forking_ = false;     // a fork is being prepared: no section starts
};

// Marks the calling thread as working in foreign code (see above) for its lifetime. Nested
// sections of one thread count once, so that an inner one never waits for a fork that waits for
// the outer.
class ForeignSection {
 public:
  ForeignSection() {
    if (ForkRegistry::foreign_depth() == 0) ForkRegistry::instance().enter_foreign();
    ++ForkRegistry::foreign_depth();
  }
  ~ForeignSection() {
    if (--ForkRegistry::foreign_depth() == 0) ForkRegistry::instance().leave_foreign();
  }
  ForeignSection(const ForeignSection&) = delete;
  ForeignSection& operator=(const ForeignSection&) = delete;
};

// A std::mutex (Lockable) listed in the registry: a child forked while another thread held it
// gets it unlocked, with the state it guards as that thread left it after its critical section.
class ForkSafeMutex final : ForkParticipant {
 public:
  ForkSafeMutex() { ForkRegistry::instance().add(this); }
  ~ForkSafeMutex() { ForkRegistry::instance().remove(this); }

  void lock() { mutex_.lock(); }
  bool try_lock() noexcept { return mutex_.try_lock(); }
  void unlock() noexcept { mutex_.unlock(); }
  // For std::condition_variable, which waits on a std::unique_lock<std::mutex>.
  std::mutex& native() noexcept { return mutex_; }

 private:
  void fork_prepare() noexcept override { mutex_.lock(); }
  void fork_parent() noexcept override { mutex_.unlock(); }
  // A fresh mutex rather than an unlock: the holder, the parent's forking thread, is not the
  // child's thread, and unlocking a mutex from another thread is undefined.
  void fork_child() noexcept override { new (&mutex_) std::mutex(); }

  std::mutex mutex_;
};

}  // namespace orvalune
