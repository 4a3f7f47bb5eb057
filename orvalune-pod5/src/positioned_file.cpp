#include "positioned_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "orvalune/pod5/reader/file_reader.hpp"
#include "regular_file.hpp"

namespace orvalune::pod5 {

FileIdentity identity_of(const struct stat& st) noexcept {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<PositionedFile> PositionedFile::open(const std::filesystem::path& path, const FileIdentity& mapped) {
  constexpr std::string_view kChanged = "file changed on disk since it was opened";
  constexpr std::string_view kAfresh = "the next call opens it afresh";
  const int fd = open_for_reading(path);
  if (fd < 0) {
    return std::unexpected(Error::io(fmt::format(
        "{} ({}); {}", kChanged, std::error_code(errno, std::generic_category()).message(), kAfresh)));
  }
  PositionedFile file(fd, true);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::io_errno(errno));
  if (identity_of(st) != mapped) return std::unexpected(Error::io(fmt::format("{}; {}", kChanged, kAfresh)));
  // The ranges are asked for explicitly: a read that still misses the page cache must not pull
  // the device's read-ahead around it. The advice belongs to this descriptor alone.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return file;
}

Result<PositionedFile> PositionedFile::for_reader(const Reader& reader) {
  const int kept = reader.kept_descriptor();
  if (kept >= 0) return PositionedFile(kept, false);
  return open(*reader.path(), reader.identity());
}

PositionedFile::~PositionedFile() {
  if (fd_ >= 0 && owned_) ::close(fd_);
}

namespace {

// A quarter of the soft descriptor limit, read once: what a process opens besides (sockets,
// pipes, a loader's shared memory, Arrow's and Python's files) keeps the rest.
std::int64_t descriptor_share() noexcept {
  static const std::int64_t share = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::int64_t{0};
    constexpr std::int64_t kMost = 1 << 16;
    if (limit.rlim_cur == RLIM_INFINITY) return kMost;
    return std::min<std::int64_t>(static_cast<std::int64_t>(limit.rlim_cur) / 4, kMost);
  }();
  return share;
}

std::atomic<std::int64_t> descriptors_kept{0};

}  // namespace

KeptDescriptor KeptDescriptor::keep(int fd) noexcept {
  if (fd < 0) return {};
  if (descriptors_kept.fetch_add(1, std::memory_order_relaxed) < descriptor_share()) return KeptDescriptor(fd);
  descriptors_kept.fetch_sub(1, std::memory_order_relaxed);
  ::close(fd);
  return {};
}

KeptDescriptor::~KeptDescriptor() {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  ::close(fd);
  descriptors_kept.fetch_sub(1, std::memory_order_relaxed);
}

int KeptDescriptor::checked(const FileIdentity& mapped) const noexcept {
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd < 0) return -1;
  struct stat st {};
  const bool open = ::fstat(fd, &st) == 0;
  if (open && identity_of(st) == mapped) return fd;
  // The same file changed on disk: the call opens the path and reports it; the descriptor is
  // still this Reader's and closes with it.
  if (open && identity_of(st).device == mapped.device && identity_of(st).inode == mapped.inode) return -1;
  // Closed, or the number reused for another file, behind our back: forget it, and its share,
  // without closing it.
  int expected = fd;
  if (fd_.compare_exchange_strong(expected, -1)) descriptors_kept.fetch_sub(1, std::memory_order_relaxed);
  return -1;
}

namespace {

// Whether preadv2 takes RWF_NOWAIT here (kernel and file system); cleared at the first refusal.
std::atomic<bool> nowait_reads{true};

// What the page cache holds of [offset, offset + count) from its start, without waiting for the
// disk (RWF_NOWAIT): the byte count, 0 when the first page is not cached.
std::size_t cached_prefix(int fd, std::uint8_t* out, std::size_t count, std::uint64_t offset) noexcept {
#ifdef RWF_NOWAIT
  if (!nowait_reads.load(std::memory_order_relaxed)) return 0;
  iovec to{out, count};
  for (;;) {
    const ssize_t got = ::preadv2(fd, &to, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) nowait_reads.store(false, std::memory_order_relaxed);
    return 0;  // EAGAIN: not cached; any other error shows again in the read that waits
  }
#else
  (void)fd, (void)out, (void)count, (void)offset;
  return 0;
#endif
}

}  // namespace

bool page_cached(int fd, std::uint64_t offset) noexcept {
  std::uint8_t byte = 0;
  return cached_prefix(fd, &byte, 1, offset) == 1;
}

bool PositionedFile::cached(std::uint64_t offset) const noexcept { return page_cached(fd_, offset); }

Status PositionedFile::read_exact(std::uint64_t offset, std::span<std::uint8_t> out, bool* cached) const {
  std::uint8_t* at = out.data();
  std::size_t left = out.size();
  if (cached != nullptr && left > 0) {
    const std::size_t got = cached_prefix(fd_, at, left, offset);
    if (got < left) *cached = false;
    at += got;
    left -= got;
    offset += got;
  }
  while (left > 0) {
    const ssize_t got = ::pread(fd_, at, left, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io_errno(errno));
    }
    if (got == 0) {
      return std::unexpected(Error::io(fmt::format(
          "file ends at byte {} while {} more bytes were being read; it was cut short after it was opened",
          offset, left)));
    }
    at += got;
    left -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

void will_need_ends(const std::filesystem::path& path, std::uint64_t tail) noexcept {
  const int fd = open_for_reading(path);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t from = size > tail ? size - tail : 0;
    (void)::posix_fadvise(fd, 0, static_cast<off_t>(std::min<std::uint64_t>(4096, from)), POSIX_FADV_WILLNEED);
    (void)::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(size - from), POSIX_FADV_WILLNEED);
  }
  ::close(fd);
}

std::vector<ByteRange> coalesce_ranges(std::vector<ByteRange> ranges, std::uint64_t gap, std::uint64_t most) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.length == 0; });
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    if (!merged.empty() && r.offset <= merged.back().end() + gap &&
        std::max(merged.back().end(), r.end()) - merged.back().offset <= most) {
      merged.back().length = std::max(merged.back().end(), r.end()) - merged.back().offset;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace orvalune::pod5
