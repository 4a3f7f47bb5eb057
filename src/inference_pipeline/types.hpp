#pragma once
// The arguments of the three chunk-extraction entry points, converted to C++ values while the
// interpreter lock is held. Move tables stay Python-owned NumPy arrays, read in place.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <orvalune/signal/chunk/config.hpp>
#include <orvalune/signal/chunk/read_chunks.hpp>
#include <orvalune/signal/mapping.hpp>

#include "py/ref.hpp"

namespace nerit {

using SamCigar = std::vector<orvalune::signal::SamCigarPair>;

struct ExtractionArgs {
  // Parameter 1, as given: a path (inference, training) or the PreloadedSignals object.
  std::string pod5_path;
  PyObject* preloaded = nullptr;  // borrowed for the call

  // Per-read inputs, indexed by read position.
  std::vector<std::string> read_ids;
  std::vector<std::string> sequences;
  std::vector<std::uint32_t> mv_strides;
  py::Ref mv_arrays;  // the caller's sequence of uint8 arrays (a list or tuple), kept alive
  std::vector<std::uint64_t> num_samples_list;
  std::vector<std::int64_t> trim_offsets;
  std::vector<std::vector<std::int64_t>> motif_positions;
  std::optional<std::vector<SamCigar>> cigar_tuples;
  std::optional<std::vector<std::optional<std::string>>> reference_sequences;

  // Everything build_config validates.
  orvalune::signal::ConfigInputs config;
  std::optional<std::int64_t> signal_context_bases_left;
  std::optional<std::int64_t> signal_context_bases_right;
};

// `Either` is the batch entry point's `source`: a PreloadedSignals object or a path.
enum class SignalSource { Path, Preloaded, Either };

// Matches and converts the 32 arguments (TypeError / OverflowError naming the parameter).
ExtractionArgs convert_extraction_args(const char* function, SignalSource source,
                                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The 32 arguments (the first named `source`, a path or a PreloadedSignals object), then the
// keyword-only `training` and `out`, which stays the caller's object (None when omitted).
struct BatchArgs {
  ExtractionArgs extraction;
  bool training = false;
  py::Ref out;
};
BatchArgs convert_batch_args(const char* function, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

// The batch-level checks and derived inputs that precede any I/O, in this order: list lengths,
// move-table views (each array read in place), context in bases, configuration. Throws
// py::ValueError with the message of the failed check.
struct PreparedBatch {
  std::vector<std::span<const std::uint8_t>> moves;
  std::optional<orvalune::signal::BaseContext> base_context;
  orvalune::signal::PipelineConfig config;
};
PreparedBatch prepare_batch(const ExtractionArgs& a);

// The text signature shared by the three functions, with `first` as the first parameter name.
std::string extraction_signature(const char* function, const char* first);

// The paragraph of the three docstrings on reference anchoring and its one refusal.
extern const char kReferenceAnchorDoc[];

}  // namespace nerit
