#pragma once
// The per-process limit on memory maps (vm.max_map_count). The system reports reaching it as
// ENOMEM from mmap, so it surfaces as "Cannot allocate memory" from a file's map or as a failed
// allocation anywhere (large blocks and new heaps are maps too), though memory is plentiful. Each
// open file keeps one map, so a run of thousands of files meets it; the remedy is fewer files at
// once or a higher limit, not more memory.
#include <optional>
#include <string>

namespace orvalune::pod5 {

// When the process holds as many maps as the limit allows, or nearly (other threads map and unmap
// meanwhile): "the process has too many memory maps (vm.max_map_count is N, M in use); ..." with
// what to do. Nothing otherwise, or when /proc cannot tell.
std::optional<std::string> map_limit_reached();

}  // namespace orvalune::pod5
