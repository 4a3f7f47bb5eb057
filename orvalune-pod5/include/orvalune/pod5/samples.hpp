#pragma once
// The samples of one read. Decoders write every element before it is read, so growing the vector
// leaves new elements uninitialised rather than zero-filling them first: for a bulk read that
// would be one more pass over every output byte. Buffers of a page or more are recycled through
// the process's sample pool (sample_pool.hpp).

#include <cstdint>
#include <vector>

#include "orvalune/default_init_allocator.hpp"
#include "orvalune/pod5/sample_pool.hpp"

namespace orvalune::pod5 {

using Samples = std::vector<std::int16_t, PooledAllocator<std::int16_t>>;

// Samples compare element by element with vectors of any allocator (found by argument lookup).
using orvalune::operator==;

}  // namespace orvalune::pod5
