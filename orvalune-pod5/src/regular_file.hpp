#pragma once
// Opening a POD5 file or a sidecar for reading. Anything reached under such a name may be a FIFO,
// a socket or a device: a plain open of a FIFO waits for a writer forever, and a device has no
// end of file to map. So the open never blocks, and the descriptor is checked to be a regular file
// before a byte is read from it.

#include <sys/stat.h>

#include <filesystem>

#include "orvalune/pod5/error.hpp"

namespace orvalune::pod5 {

// open(2) read-only, close-on-exec, without blocking and without taking a controlling terminal.
// The descriptor, or -1 with errno set.
int open_for_reading(const std::filesystem::path& path) noexcept;

// The descriptor's metadata; Io "not a regular file (a FIFO)" and so on for anything but a
// regular file.
Result<struct stat> regular_file_stat(int fd);

}  // namespace orvalune::pod5
