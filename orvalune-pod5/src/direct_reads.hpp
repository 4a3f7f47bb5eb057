#pragma once
// Signal bytes read past the page cache, a window of requests in flight at once.
//
// The page cache reads whole pages: a random batch whose frames average a few pages reads about
// one page more than each frame (1.4 times the frames of a typical batch), pages nobody reads again
// when the run is far bigger than memory. A direct read (O_DIRECT) takes the device's own block as
// its unit (512 bytes on most disks), and the kernel's asynchronous interface keeps every request
// of the window in flight without a thread for each. Bytes read this way never enter the page
// cache, so a run that fits in memory would go to the disk again every epoch: it is used by
// default only for runs far bigger than memory (run_outgrows_memory), and ORVALUNE_IO_DIRECT
// turns it on or off whatever the run's size.
//
// Anything this path cannot do (a file system without direct reads, no alignment reported, the
// kernel's request limit, a failed or short read) only marks the range as failed: the caller then
// reads it through the page cache, where a file cut short gives its error.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct timespec;

#include "positioned_file.hpp"

namespace orvalune::pod5 {

struct FileIdentity;

// The bytes of the files the process has open by path: a run, as far as one process reads it.
// Readers add their file's size when they open and take it off when they close.
void add_open_run_bytes(std::int64_t delta) noexcept;
std::uint64_t open_run_bytes() noexcept;

// The most memory the page cache can give the process's files: physical memory, or less where a
// cgroup (a container, a job scheduler's allocation) limits the process's memory, page cache
// included. Read once per process.
std::uint64_t page_cache_ceiling();
// The limit in a cgroup's memory.max (version 2: a count or "max") or memory.limit_in_bytes
// (version 1: a count); nullopt for "max" or anything else.
std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text) noexcept;

// Whether the page cache can keep so small a part of the open run that a random batch reads fewer
// bytes past it. Through the cache, a batch reads 1.43x its frames (whole pages), less the part
// the cache still holds; past it, 1.07x (the device's blocks) and never a cached page. The two
// cross where the cache holds a quarter of the run: runs of over four times the ceiling.
inline bool run_outgrows_memory(std::uint64_t run_bytes, std::uint64_t ceiling) noexcept {
  return ceiling > 0 && run_bytes / 4 > ceiling;
}

// Whether this process reads past the page cache: ORVALUNE_IO_DIRECT's setting, or when unset,
// whether the open run (with `opening` bytes of a file about to be added) outgrows memory.
bool direct_reads_wanted(std::uint64_t opening = 0);

class DirectReads {
 public:
  // Reads of `ranges` (sorted, apart) of the file at `path`, at most `depth` in flight. Null where
  // the file cannot be read directly or is no longer the file with identity `mapped`.
  static std::unique_ptr<DirectReads> open(const std::filesystem::path& path, const FileIdentity& mapped,
                                           std::span<const ByteRange> ranges, std::uint64_t depth);
  DirectReads(const DirectReads&) = delete;
  DirectReads& operator=(const DirectReads&) = delete;
  // Waits for the requests still in flight: their buffers are the kernel's until they complete.
  ~DirectReads();

  // Puts every range below `want` in flight that is not yet.
  void submit_up_to(std::size_t want);
  // The first byte of range r, once its bytes are in; null when its direct read failed.
  const std::uint8_t* wait(std::size_t r);
  // One of the range's `users` (the count given to open) is done with it: the last frees its
  // buffer, so that a long call holds about a window of buffers, not all of them.
  void release(std::size_t r);
  // How many users range r has; set before any reading starts.
  void set_users(std::size_t r, std::uint32_t users) { slots_[r].users.store(users, std::memory_order_relaxed); }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const noexcept;
  };
  enum State : std::uint8_t { kIdle, kInFlight, kDone, kFailed };
  struct Slot {
    std::atomic<std::uint8_t> state{kIdle};
    std::atomic<std::uint32_t> users{0};
    std::uint64_t start = 0;  // aligned down
    std::uint64_t need = 0;   // bytes from start through the range's end
    std::unique_ptr<std::uint8_t, Free> buffer;
  };

  DirectReads(int fd, std::uint64_t context, std::span<const ByteRange> ranges, std::uint64_t offset_align,
              std::uint64_t memory_align);
  void submit(std::size_t from, std::size_t to);
  // Collects completions (at least `least`, waiting at most `timeout`); the caller holds reaping_.
  long reap(long least, timespec* timeout);

  int fd_ = -1;
  std::uint64_t context_ = 0;
  std::uint64_t memory_align_ = 0;
  std::uint64_t offset_align_ = 0;
  std::vector<ByteRange> ranges_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::size_t> submitted_{0};
  std::atomic<std::size_t> in_flight_{0};
  std::mutex reaping_;  // one waiter at a time collects completions, for everyone
  std::atomic<bool> broken_{false};
};

}  // namespace orvalune::pod5
