/*
 * Turns the Python arguments of the extraction entry points into an ExtractionArgs, then checks
 * and derives what the pipeline needs before any I/O. The argument tables and convert_matched
 * share one index order, and the first parameter is renamed and interpreted according to
 * SignalSource. The batch entry point adds two keyword-only parameters after the shared 32.
 * prepare_batch must follow conversion: it relies on mv_arrays being the tuple that
 * move_table_sequence built and validated. The spans it takes borrow from that tuple.
 */
#include "inference_pipeline/types.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kmer_levels.hpp"
#include "pod5_io.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/numpy.hpp"

namespace nerit {

namespace {

// Index i here is the argument index that convert_matched converts; entry 0 is replaced per entry
// point.
constexpr std::array<const char*, 32> kParameters = {
    "pod5_path",        "read_ids",          "sequences",
    "mv_strides",       "mv_arrays",         "num_samples_list",
    "trim_offsets",     "signal_context_left", "signal_context_right",
    "kmer_context",     "motif_positions",   "signal_len",
    "compute_features", "reverse_signal",    "feature_start",
    "feature_end",      "anchor",            "cigar_tuples",
    "reference_sequences", "seq_encoding",   "signal_kmer_context",
    "refine_signal_map", "kmer_table",       "kmer_len",
    "kmer_center_idx",  "refine_half_bandwidth", "refine_scale_iters",
    "signal_in_channels", "base_justify",    "signal_context_bases_left",
    "signal_context_bases_right", "feature_channels",
};
// Indices 0 to 12, pod5_path through compute_features, are required; from reverse_signal on, every
// parameter has a default, as the signature text shows.
constexpr std::size_t kRequired = 13;

// The caller's move tables: a sequence whose items are 1-D uint8 arrays. The arrays are held in a
// tuple of our own for the whole call, so that they stay alive and are read in place even if
// another thread changes the caller's list while the interpreter lock is released.
py::Ref move_table_sequence(PyObject* o) {
  // A str passes PySequence_Check, so it is refused before it can be taken apart character by
  // character.
  if (PyUnicode_Check(o)) {
    throw py::ConversionError{PyExc_TypeError, "a str cannot be extracted into a list"};
  }
  if (!PySequence_Check(o)) py::throw_type_error(o, "a sequence of numpy.ndarray");
  // A tuple given by the caller is returned as is with a new reference; any other sequence is
  // copied into a fresh tuple.
  py::Ref seq = py::Ref::steal(PySequence_Tuple(o));
  if (!seq) throw py::take_python_error_as_conversion();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  // Only a check that each item is a 1-D uint8 array; the result is discarded, and contiguity is
  // tested later in prepare_batch.
  for (Py_ssize_t i = 0; i < n; ++i) py::as_array<std::uint8_t>(items[i], 1);
  return seq;
}

}  // namespace

// The defaults written here should match the or_default values in convert_matched; kmer_center_idx
// is shown as "..." while its converted default is -1.
std::string extraction_signature(const char* function, const char* first) {
  return fmt::format(
      "{}({}, read_ids, sequences, mv_strides, mv_arrays, num_samples_list, trim_offsets, "
      "signal_context_left, signal_context_right, kmer_context, motif_positions, signal_len, "
      "compute_features, reverse_signal=True, feature_start=None, feature_end=None, "
      "anchor=\"basecall\", cigar_tuples=None, reference_sequences=None, "
      "seq_encoding=\"base_onehot\", signal_kmer_context=None, refine_signal_map=False, "
      "kmer_table=None, kmer_len=9, kmer_center_idx=..., refine_half_bandwidth=5, "
      "refine_scale_iters=2, signal_in_channels=1, base_justify=\"center\", "
      "signal_context_bases_left=None, signal_context_bases_right=None, feature_channels=None)",
      function, first);
}

const char kReferenceAnchorDoc[] =
    "\n\n"
    "With anchor=\"reference\", a read that has both an alignment in cigar_tuples (SAM/BAM\n"
    "operation codes, the read in the order of its move table) and a reference_sequences entry\n"
    "(the reference bases its alignment spans, from its first aligned position, in the same\n"
    "orientation) is anchored on that reference text, and its motif positions index it; for a\n"
    "read mapped to the reverse strand that means the CIGAR reversed and the reference\n"
    "reverse-complemented. Other reads keep the basecall anchor. A read whose alignment spans\n"
    "more reference positions than its reference text holds is skipped, so that a huge deletion\n"
    "or reference skip never allocates more than the caller's own reference text.";

namespace {

// Arguments 0 .. 31 of an extraction call, whichever entry point matched them.
template <std::size_t N>
ExtractionArgs convert_matched(const py::Arguments<N>& a, SignalSource source) {
  ExtractionArgs x;
  // Path demands a path and Preloaded a PreloadedSignals object. Either accepts a PreloadedSignals
  // object first and otherwise falls back to converting a path.
  if (source == SignalSource::Path) {
    x.pod5_path = a.convert(0, py::to_path);
  } else if (source == SignalSource::Preloaded) {
    x.preloaded = a.convert(0, [](PyObject* o) {
      if (!is_preloaded_signals(o)) py::throw_type_error(o, "PreloadedSignals");
      return o;
    });
  } else if (is_preloaded_signals(a.values[0])) {
    x.preloaded = a.values[0];
  } else {
    x.pod5_path = a.convert(0, py::to_path);
  }
  auto& c = x.config;
  x.read_ids = a.convert(1, py::to_text_list);
  x.sequences = a.convert(2, py::to_text_list);
  x.mv_strides = a.convert(3, py::to_int_list<std::uint32_t>);
  x.mv_arrays = a.convert(4, move_table_sequence);
  x.num_samples_list = a.convert(5, py::to_int_list<std::uint64_t>);
  x.trim_offsets = a.convert(6, py::to_int_list<std::int64_t>);
  c.signal_context_left = a.convert(7, py::to_int<std::int64_t>);
  c.signal_context_right = a.convert(8, py::to_int<std::int64_t>);
  c.kmer_context = a.convert(9, py::to_int<std::int64_t>);
  x.motif_positions = a.convert(10, py::to_i64_list_list);
  c.signal_len = a.convert(11, py::to_int<std::uint64_t>);
  c.compute_features = a.convert(12, py::to_bool);
  c.reverse_signal = a.convert(13, [](PyObject* o) { return py::or_default(o, true, py::to_bool); });
  c.feature_start = a.convert(14, [](PyObject* o) { return py::optional(o, py::to_int<std::int64_t>); });
  c.feature_end = a.convert(15, [](PyObject* o) { return py::optional(o, py::to_int<std::int64_t>); });
  c.anchor = a.convert(16, [](PyObject* o) { return py::or_default(o, std::string("basecall"), py::to_text); });
  x.cigar_tuples = a.convert(17, [](PyObject* o) { return py::optional(o, py::to_u32_pair_list_list); });
  x.reference_sequences = a.convert(18, [](PyObject* o) { return py::optional(o, py::to_optional_text_list); });
  c.seq_encoding = a.convert(19, [](PyObject* o) { return py::or_default(o, std::string("base_onehot"), py::to_text); });
  c.signal_kmer_context = a.convert(20, [](PyObject* o) { return py::optional(o, py::to_u64_pair); });
  c.refine_signal_map = a.convert(21, [](PyObject* o) { return py::or_default(o, false, py::to_bool); });
  // Absent or None means no table. Anything else must be a KmerLevels object, whose table pointer
  // is shared, so the table outlives the Python object for the call.
  c.kmer_table = a.convert(22, [](PyObject* o) {
    return (o == nullptr || o == Py_None) ? nullptr : kmer_table_of(o);
  });
  c.kmer_len = a.convert(23, [](PyObject* o) { return py::or_default<std::uint64_t>(o, 9, py::to_int<std::uint64_t>); });
  c.kmer_center_idx = a.convert(24, [](PyObject* o) { return py::or_default<std::int32_t>(o, -1, py::to_int<std::int32_t>); });
  c.refine_half_bandwidth = a.convert(25, [](PyObject* o) { return py::or_default<std::int32_t>(o, 5, py::to_int<std::int32_t>); });
  c.refine_scale_iters = a.convert(26, [](PyObject* o) { return py::or_default<std::int32_t>(o, 2, py::to_int<std::int32_t>); });
  c.signal_in_channels = a.convert(27, [](PyObject* o) { return py::or_default<std::uint64_t>(o, 1, py::to_int<std::uint64_t>); });
  c.base_justify = a.convert(28, [](PyObject* o) { return py::or_default(o, std::string("center"), py::to_text); });
  x.signal_context_bases_left = a.convert(29, [](PyObject* o) { return py::optional(o, py::to_int<std::int64_t>); });
  x.signal_context_bases_right = a.convert(30, [](PyObject* o) { return py::optional(o, py::to_int<std::int64_t>); });
  c.feature_channels = a.convert(31, [](PyObject* o) { return py::optional(o, py::to_text_list); });
  return x;
}

}  // namespace

ExtractionArgs convert_extraction_args(const char* function, SignalSource source,
                                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Renaming the first name makes errors cite the parameter as this entry point calls it.
  auto names = kParameters;
  if (source == SignalSource::Preloaded) names[0] = "preloaded";
  if (source == SignalSource::Either) names[0] = "source";
  const py::Arguments<32> a(function, names, kRequired, args, nargs, kwnames);
  return convert_matched(a, source);
}

BatchArgs convert_batch_args(const char* function, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // training and out are keyword-only: a positional argument past the 32 shared ones is an
  // error, as it is for the other entry points.
  if (nargs > static_cast<Py_ssize_t>(kParameters.size())) {
    // The message follows Python's wording for too many positional arguments; the error is set
    // first, then ErrorAlreadySet carries it out.
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)",
                 function, kParameters.size(), nargs);
    throw py::ErrorAlreadySet{};
  }
  // The 32 shared names, then training at 32 and out at 33; kRequired stays 13, so both are
  // optional.
  std::array<const char*, 34> names{};
  std::copy(kParameters.begin(), kParameters.end(), names.begin());
  names[0] = "source";
  names[32] = "training";
  names[33] = "out";
  const py::Arguments<34> a(function, names, kRequired, args, nargs, kwnames);
  BatchArgs b;
  b.extraction = convert_matched(a, SignalSource::Either);
  b.training = a.convert(32, [](PyObject* o) { return py::or_default(o, false, py::to_bool); });
  // Kept as a borrowed reference to the caller's dict; its values are not checked here.
  b.out = a.convert(33, [](PyObject* o) {
    if (o == nullptr || o == Py_None) return py::Ref::borrow(Py_None);
    if (!PyDict_Check(o)) py::throw_type_error(o, "a dict of numpy.ndarray");
    return py::Ref::borrow(o);
  });
  return b;
}

// Every per-read list must have read_ids' length, including mv_arrays; cigar_tuples and
// reference_sequences are not compared here.
PreparedBatch prepare_batch(const ExtractionArgs& a) {
  const std::size_t n = a.read_ids.size();
  const auto n_moves = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(a.mv_arrays.get()));
  if (a.sequences.size() != n || a.mv_strides.size() != n || n_moves != n ||
      a.num_samples_list.size() != n || a.trim_offsets.size() != n ||
      a.motif_positions.size() != n) {
    throw py::ValueError("All input arrays must have the same length");
  }

  PreparedBatch batch;
  batch.moves.reserve(n);
  PyObject** arrays = PySequence_Fast_ITEMS(a.mv_arrays.get());
  for (std::size_t r = 0; r < n; ++r) {
    // The cast relies on move_table_sequence having verified each item as an array. An empty
    // result means the array is not contiguous.
    auto view = py::flat_view<std::uint8_t>(reinterpret_cast<PyArrayObject*>(arrays[r]));
    if (!view) {
      const std::string id =
          r < a.read_ids.size() ? orvalune::signal::quoted_value(a.read_ids[r]) : "None";
      throw py::ValueError(
          fmt::format("mv_arrays[{}] (read_id={}) is not contiguous: {}", r, id, py::kNotContiguous));
    }
    // Each span points into a caller-owned array held by a.mv_arrays, so it is valid only while
    // `a` lives.
    batch.moves.push_back(*view);
  }

  // A base context is set only when both sides are given; one side alone is ignored here.
  if (a.signal_context_bases_left && a.signal_context_bases_right) {
    batch.base_context =
        orvalune::signal::BaseContext{*a.signal_context_bases_left, *a.signal_context_bases_right};
  }

  // Configuration is validated last; its error text becomes the ValueError message.
  auto config = orvalune::signal::build_config(a.config);
  if (!config) throw py::ValueError(config.error());
  batch.config = std::move(*config);
  return batch;
}

}  // namespace nerit
