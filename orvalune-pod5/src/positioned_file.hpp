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
class Reader;

// The identity one stat reports (device, inode, size, modification time).
FileIdentity identity_of(const struct stat& st) noexcept;

// One read-only descriptor checked to be the file that was mapped: the Reader's kept one, or one
// opened for the call.
class PositionedFile {
 public:
  // Io "file changed on disk since it was opened; ..." when the path no longer names the file
  // with `mapped` identity (removed, replaced, rewritten).
  static Result<PositionedFile> open(const std::filesystem::path& path, const FileIdentity& mapped);
  // The reader's kept descriptor when it has one that still refers to its file, else open().
  static Result<PositionedFile> for_reader(const Reader& reader);
  PositionedFile(PositionedFile&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
  PositionedFile& operator=(PositionedFile&&) = delete;
  PositionedFile(const PositionedFile&) = delete;
  ~PositionedFile();

  // Whether the page under `offset` is in the page cache (a one-byte read that does not wait).
  bool cached(std::uint64_t offset) const noexcept;
  // Exactly out.size() bytes from `offset`, waiting for them; Io when the file ends first. With
  // `cached`, first takes what the page cache holds without waiting, and clears *cached when
  // that was not all of it (the rest is then read as usual).
  Status read_exact(std::uint64_t offset, std::span<std::uint8_t> out, bool* cached = nullptr) const;

 private:
  PositionedFile(int fd, bool owned) noexcept : fd_(fd), owned_(owned) {}
  int fd_ = -1;
  bool owned_ = true;  // closed with this object; a Reader's kept descriptor is not
};

// Whether the page under `offset` of the file open as `fd` is in the page cache (a one-byte read
// that does not wait for the disk). False where the kernel cannot tell.
bool page_cached(int fd, std::uint64_t offset) noexcept;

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
