#include "regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

namespace orvalune::pod5 {
namespace {

const char* file_type_name(mode_t mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFDIR: return "a directory";
    default: return "of an unknown type";
  }
}

}  // namespace

int open_for_reading(const std::filesystem::path& path) noexcept {
  // O_NONBLOCK only matters for what the check below refuses: reads of a regular file ignore it.
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

Result<struct stat> regular_file_stat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::io_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        Error::io(fmt::format("not a regular file ({})", file_type_name(st.st_mode))));
  }
  return st;
}

}  // namespace orvalune::pod5
