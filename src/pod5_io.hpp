#pragma once
// read_pod5_batch, preload_pod5_signals and the PreloadedSignals handle.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <orvalune/pod5/samples.hpp>

#include "py/python.hpp"

namespace nerit {

// Read identifier text (canonical form) -> raw samples.
using SignalMap = std::unordered_map<std::string, orvalune::pod5::Samples>;

// Creates the PreloadedSignals class (once per process); a new reference or null.
PyObject* make_preloaded_signals_type();

bool is_preloaded_signals(PyObject* o);

// The map held by a PreloadedSignals instance (checked with is_preloaded_signals). Immutable.
const SignalMap& preloaded_map(PyObject* o);

}  // namespace nerit
