#include "positioned_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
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
  PositionedFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::io_errno(errno));
  if (identity_of(st) != mapped) return std::unexpected(Error::io(fmt::format("{}; {}", kChanged, kAfresh)));
  // The ranges are asked for explicitly: a read that still misses the page cache must not pull
  // the device's read-ahead around it. The advice belongs to this descriptor alone.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return file;
}

PositionedFile::~PositionedFile() {
  if (fd_ >= 0) ::close(fd_);
}

void PositionedFile::will_need(std::uint64_t offset, std::uint64_t length) const noexcept {
  // Advice: the reads that follow are correct whether or not the kernel takes it.
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

Status PositionedFile::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::uint8_t* at = out.data();
  std::size_t left = out.size();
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
