#pragma once
// Signal bytes read off the disk with positioned reads instead of page faults on the map.
//
// A bulk call knows every byte range it will decode before it decodes any. Faulting them in
// through the map leaves one request in flight per worker, and each fault pulls the device's
// read-ahead around it (megabytes on cloud volumes and network file systems) whatever the
// batch needs. Here the call tells the kernel up front which ranges it needs, a window of them
// ahead of the decoding, so that many requests are in flight and only those pages are read; the
// workers then copy each read's bytes out with pread as they arrive. A file cut short under the
// call gives a short count and an error, where a page of the map past the new end would kill the
// process.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "orvalune/pod5/error.hpp"

namespace orvalune::pod5 {

struct FileIdentity;

// The identity one stat reports (device, inode, size, modification time).
FileIdentity identity_of(const struct stat& st) noexcept;

// One read-only descriptor, opened for one call and checked to be the file that was mapped.
class PositionedFile {
 public:
  // Io "file changed on disk since it was opened; ..." when the path no longer names the file
  // with `mapped` identity (removed, replaced, rewritten).
  static Result<PositionedFile> open(const std::filesystem::path& path, const FileIdentity& mapped);
  PositionedFile(PositionedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PositionedFile& operator=(PositionedFile&&) = delete;
  PositionedFile(const PositionedFile&) = delete;
  ~PositionedFile();

  // Asks the kernel to start reading [offset, offset + length) now, without waiting for it.
  void will_need(std::uint64_t offset, std::uint64_t length) const noexcept;
  // Exactly out.size() bytes from `offset`, waiting for them; Io when the file ends first.
  Status read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  explicit PositionedFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// Asks the kernel to start reading the first page of the regular file at `path` and its last
// `tail` bytes (the signature, the footer and, as writers lay files out, the last table's own
// footer) without waiting. Opening many files, this puts every file's first reads in flight at
// once instead of one file's after another's. Advice only: nothing is reported.
void will_need_ends(const std::filesystem::path& path, std::uint64_t tail) noexcept;

// A byte range of a file.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const noexcept { return offset + length; }
};

// The ranges sorted by offset and merged where they overlap or lie less than `gap` bytes apart,
// as long as a merged range stays within `most` bytes: neighbours (reads stored one after
// another, as a file-order batch asks for them) go in few requests, ranges far apart (a random
// batch) in separate ones, so that nothing between them is read. A device completes a request
// as a whole; requests of moderate size let the decoding start on the first while the disk
// still serves the others.
std::vector<ByteRange> coalesce_ranges(std::vector<ByteRange> ranges, std::uint64_t gap, std::uint64_t most);

}  // namespace orvalune::pod5
