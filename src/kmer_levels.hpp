#pragma once
// The KmerLevels class: an immutable handle owning a k-mer level table, borrowed by the
// chunk-extraction entry points.
#include <memory>

#include <orvalune/signal/resquiggle/kmer_levels.hpp>

#include "py/python.hpp"

namespace nerit {

// Creates the class (once per process); a new reference, or null with an error set.
PyObject* make_kmer_levels_type();

// The table of a KmerLevels instance; a TypeError conversion failure for any other object.
std::shared_ptr<const orvalune::signal::KmerLevelTable> kmer_table_of(PyObject* o);

}  // namespace nerit
