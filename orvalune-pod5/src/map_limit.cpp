#include "orvalune/pod5/map_limit.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <string_view>
#include <unistd.h>

namespace orvalune::pod5 {

namespace {

// The number in a /proc file, or the count of its lines, read through a stack buffer: at the map
// limit nothing that needs a new map can be relied on. -1 when the file cannot be read.
long read_proc(const char* path, bool count_lines) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long value = 0;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      value = -1;
      break;
    }
    for (const char c : std::string_view(buffer, static_cast<std::size_t>(got))) {
      if (count_lines) value += c == '\n';
      else if (c >= '0' && c <= '9') value = value * 10 + (c - '0');
    }
  }
  ::close(fd);
  return value;
}

}  // namespace

std::optional<std::string> map_limit_reached() {
  const int saved = errno;  // callers still report the errno of the failure
  const long limit = read_proc("/proc/sys/vm/max_map_count", false);
  const long maps = read_proc("/proc/self/maps", true);
  errno = saved;
  constexpr long kSlack = 64;
  if (limit <= 0 || maps < 0 || maps + kSlack < limit) return std::nullopt;
  return fmt::format(
      "the process has too many memory maps (vm.max_map_count is {}, {} in use); open fewer "
      "files at once or raise the limit (sysctl vm.max_map_count)",
      limit, maps);
}

}  // namespace orvalune::pod5
