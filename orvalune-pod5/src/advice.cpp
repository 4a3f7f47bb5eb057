#include "orvalune/pod5/advice.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace orvalune::pod5 {
namespace {

std::uintptr_t page_size() noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// process_madvise on the calling process takes MADV_WILLNEED for a vector of ranges in one call
// (Linux 6.1 and later; older kernels refuse it or the advice). The process is named by the
// "self" pidfd where the kernel knows it (6.15), by a pidfd opened for the call otherwise.
constexpr int kPidfdSelf = -10000;  // PIDFD_SELF_THREAD: the calling thread, whose memory is the process's
constexpr std::size_t kMostPerCall = 1024;  // UIO_MAXIOV

enum Way : int { Unknown = -1, OneByOne = 0, SelfVector = 1, OpenedVector = 2 };
std::atomic<int> way{Unknown};

long process_madvise(int pidfd, const iovec* ranges, std::size_t n) noexcept {
#ifdef SYS_process_madvise
  return ::syscall(SYS_process_madvise, pidfd, ranges, n, MADV_WILLNEED, 0u);
#else
  (void)pidfd, (void)ranges, (void)n;
  errno = ENOSYS;
  return -1;
#endif
}

int open_own_pidfd() noexcept {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0u));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void one_by_one(std::span<const iovec> ranges) noexcept {
  for (const iovec& r : ranges) (void)::madvise(r.iov_base, r.iov_len, MADV_WILLNEED);
}

// Whether the kernel took the vector. A range it could not advise (not mapped any more) ends the
// call early with a partial count, which is fine for advice; only a refusal of the call itself
// (no such system call, advice or pidfd, or not permitted) means asking another way.
bool refused(long result) noexcept {
  return result < 0 && (errno == ENOSYS || errno == EINVAL || errno == EPERM || errno == EBADF ||
                        errno == EOPNOTSUPP);
}

void advise(std::span<const iovec> ranges) noexcept {
  if (ranges.empty()) return;
  int w = way.load(std::memory_order_relaxed);
  if (w == Unknown || w == SelfVector) {
    const long got = process_madvise(kPidfdSelf, ranges.data(), std::min(ranges.size(), kMostPerCall));
    if (!refused(got)) {
      way.store(SelfVector, std::memory_order_relaxed);
      for (std::size_t at = kMostPerCall; at < ranges.size(); at += kMostPerCall)
        (void)process_madvise(kPidfdSelf, ranges.data() + at, std::min(ranges.size() - at, kMostPerCall));
      return;
    }
    w = OpenedVector;
  }
  if (w == OpenedVector) {
    const int pidfd = open_own_pidfd();
    if (pidfd >= 0) {
      const long got = process_madvise(pidfd, ranges.data(), std::min(ranges.size(), kMostPerCall));
      if (!refused(got)) {
        for (std::size_t at = kMostPerCall; at < ranges.size(); at += kMostPerCall)
          (void)process_madvise(pidfd, ranges.data() + at, std::min(ranges.size() - at, kMostPerCall));
        ::close(pidfd);
        way.store(OpenedVector, std::memory_order_relaxed);
        return;
      }
      ::close(pidfd);
    }
    way.store(OneByOne, std::memory_order_relaxed);
  }
  one_by_one(ranges);
}

iovec page_run(Bytes bytes) noexcept {
  const std::uintptr_t page = page_size();
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
  return {reinterpret_cast<void*>(begin), end - begin};
}

}  // namespace

void will_need(Bytes bytes) noexcept {
  if (bytes.empty()) return;
  const iovec run = page_run(bytes);
  (void)::madvise(run.iov_base, run.iov_len, MADV_WILLNEED);
}

void will_need_all(std::span<const Bytes> ranges) noexcept {
  std::vector<iovec> runs;
  try {
    runs.reserve(ranges.size());
  } catch (...) {
    return;  // advice only
  }
  for (const Bytes& r : ranges) {
    if (!r.empty()) runs.push_back(page_run(r));
  }
  advise(runs);
}

void WillNeed::add(Bytes bytes) {
  if (bytes.empty()) return;
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  pages_.emplace_back(at / page_size(), (at + bytes.size() - 1) / page_size() + 1);
}

void WillNeed::take(WillNeed& other) {
  pages_.insert(pages_.end(), other.pages_.begin(), other.pages_.end());
  other.pages_.clear();
}

void WillNeed::flush() noexcept {
  if (pages_.empty()) return;
  std::sort(pages_.begin(), pages_.end());
  // Merged in place: each run overwrites an entry already read.
  std::size_t k = 0, runs = 0;
  while (k < pages_.size()) {
    auto [first, end] = pages_[k++];
    while (k < pages_.size() && pages_[k].first <= end) end = std::max(end, pages_[k++].second);
    pages_[runs++] = {first, end};
  }
  std::vector<iovec> ranges;
  try {
    ranges.reserve(runs);
  } catch (...) {
    pages_.clear();
    return;
  }
  for (std::size_t r = 0; r < runs; ++r)
    ranges.push_back({reinterpret_cast<void*>(pages_[r].first * page_size()),
                      (pages_[r].second - pages_[r].first) * page_size()});
  advise(ranges);
  pages_.clear();
}

}  // namespace orvalune::pod5
