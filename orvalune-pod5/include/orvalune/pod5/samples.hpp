#pragma once
// The samples of one read. Decoders write every element before it is read, so growing the vector
// leaves new elements uninitialised rather than zero-filling them first: for a bulk read that
// would be one more pass over every output byte.

#include <cstdint>

#include "orvalune/default_init_allocator.hpp"

namespace orvalune::pod5 {

using Samples = orvalune::UninitVector<std::int16_t>;

}  // namespace orvalune::pod5
