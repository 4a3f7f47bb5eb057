// _test_process_read and _test_ref_to_signal: single pieces of the production pipeline run from
// Python, so that a Python reference implementation can be compared value for value.
#include <orvalune/signal/chunk/prepare.hpp>
#include <orvalune/signal/chunk/rows.hpp>
#include <orvalune/signal/mapping.hpp>

#include "entry_points.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/numpy.hpp"

namespace nerit {

namespace {

namespace sig = orvalune::signal;

// The nine whole-read rows the diagnostic reports, in this order.
constexpr sig::FeatureChannel::Id kDiagnosticRows[] = {
    sig::FeatureChannel::Dwell,      sig::FeatureChannel::DwellLog,   sig::FeatureChannel::DwellMean,
    sig::FeatureChannel::DwellStd,   sig::FeatureChannel::DwellRatio, sig::FeatureChannel::LevelMean,
    sig::FeatureChannel::LevelMedian, sig::FeatureChannel::LevelStd,  sig::FeatureChannel::LevelRange,
};

// Parses six arguments, with the first five required, and runs one read through process_read and
// read_rows. It packs the results into a tuple of four NumPy arrays.
PyObject* test_process_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::Arguments<6> a("_test_process_read", {"raw_signal", "mv_array", "stride", "trim_offset", "num_samples",
                         "reverse_signal"}, 5,
                       args, nargs, kwnames);
    const auto raw = a.convert(0, py::to_int_list<std::int16_t>);
    const auto moves = a.convert(1, py::to_byte_list);
    const auto stride = a.convert(2, py::to_int<std::uint32_t>);
    const auto trim_offset = a.convert(3, py::to_int<std::int64_t>);
    const auto num_samples = a.convert(4, py::to_int<std::uint64_t>);
    // An omitted reverse_signal becomes true, matching the default in the docstring.
    const bool reverse = a.convert(5, [](PyObject* o) { return py::or_default(o, true, py::to_bool); });

    // The initializer follows the field order of RawReadInput: trim_offset, num_samples, then
    // stride. This is not the order of the Python arguments.
    sig::RawReadInput input{raw, moves, trim_offset, num_samples, stride};
    sig::ReadPrepOptions options;  // no refinement, no table, normalisation on
    options.reverse_signal = reverse;
    auto read = sig::process_read(input, sig::BasecallAnchor{""}, options);
    // A falsy result is reported as ValueError. Per the docstring, this happens when nothing is
    // left after trimming or the move table has no move.
    if (!read) throw py::ValueError("Empty signal after trimming");

    sig::ChunkSpec spec;  // only the channels and the dwell window matter to read_rows
    spec.feature_channels.assign(std::begin(kDiagnosticRows), std::end(kDiagnosticRows));
    spec.dwell_window = 5;
    spec.base_justify = sig::BaseJustify::Center;
    sig::ReadRows rows = sig::read_rows(*read, spec);

    // The map holds one closing entry past the last base, so an 11-entry map gives 10 bases.
    const std::size_t bases = read->seq_to_sig_map.size() - 1;
    // The buffer is row-major, 9 by bases, and zero-filled. A row that read_rows does not return,
    // or returns short, stays zero past its data. A longer row is cut at bases.
    std::vector<float> features(std::size(kDiagnosticRows) * bases, 0.0f);
    for (std::size_t r = 0; r < std::size(kDiagnosticRows) && r < rows.base_rows.size(); ++r) {
      const auto& row = rows.base_rows[r];
      // Row r starts at r * bases; with 10 bases, row 2 fills indices 20 to 29.
      std::copy_n(row.begin(), std::min(row.size(), bases), features.begin() + r * bases);
    }
    // Dwell is the first entry of kDiagnosticRows, so the first bases values of the buffer are the
    // dwell row.
    std::vector<float> dwell(features.begin(), features.begin() + bases);

    // The signal and map are moved out of read, which is not used again. Features is given the
    // two-dimensional shape (9, bases) that matches its row-major layout.
    py::Ref out[4] = {
        py::adopt(std::move(read->signal)),
        py::adopt(std::move(read->seq_to_sig_map)),
        py::adopt(std::move(dwell)),
        py::adopt(std::move(features),
                  {static_cast<npy_intp>(std::size(kDiagnosticRows)), static_cast<npy_intp>(bases)}),
    };
    PyObject* tuple = PyTuple_New(4);
    if (!tuple) return nullptr;
    // PyTuple_SET_ITEM steals a reference, so each Ref releases ownership to the tuple.
    for (int i = 0; i < 4; ++i) PyTuple_SET_ITEM(tuple, i, out[i].release());
    return tuple;
  });
}

// Converts SAM numeric CIGAR pairs to operations, maps reference positions to signal positions
// through query_to_sig, and returns the map as a Python list of int.
PyObject* test_ref_to_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::Arguments<2> a("_test_ref_to_signal", {"query_to_sig", "cigar_ops"}, 2, args, nargs,
                       kwnames);
    const auto query_to_sig = a.convert(0, py::to_int_list<std::int64_t>);
    const auto sam_cigar = a.convert(1, py::to_u32_pair_list);
    std::vector<sig::CigarOperation> cigar;
    // The docstring says unknown operation codes are dropped here, before ref_to_signal sees the
    // operations.
    sig::convert_sam_cigar(sam_cigar, cigar);
    const std::vector<std::int64_t> ref_map = sig::ref_to_signal(query_to_sig, cigar);

    // The new list is held by a Ref, so an early return below does not hand a half-filled list to
    // Python.
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(ref_map.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ref_map.size(); ++i) {
      PyObject* v = PyLong_FromLongLong(ref_map[i]);
      // PyLong_FromLongLong sets the Python error on failure, so returning null here is enough to
      // raise it.
      if (!v) return nullptr;
      // PyList_SET_ITEM steals v, so no decrement follows.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list.release();
  });
}

}  // namespace

// The function is cast through void (*)() to PyCFunction, because its fastcall signature differs.
// METH_FASTCALL | METH_KEYWORDS tells CPython to call it with an argument vector and kwnames. The
// "--" line after the signature lets CPython expose that signature as __text_signature__.
const PyMethodDef test_process_read_def = {
    "_test_process_read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_process_read)),
    METH_FASTCALL | METH_KEYWORDS,
    "_test_process_read(raw_signal, mv_array, stride, trim_offset, num_samples, reverse_signal=True)\n"
    "--\n\n"
    "Run one read through the production read preparation and per-read feature rows.\n\n"
    "A diagnostic for comparing a Python reference with the native pipeline. The read is\n"
    "trimmed, optionally reversed, median/MAD normalised and mapped from its move table exactly\n"
    "as in chunk extraction with features on and no k-mer table.\n\n"
    "Returns (signal, seq_to_sig_map, dwell, features): the prepared float32 signal, the int64\n"
    "base-to-signal map (B + 1 entries), the float32 dwell per base, and a float32 (9, B) array\n"
    "of the rows dwell, dwell_log, dwell_mean, dwell_std, dwell_ratio, level_mean, level_median,\n"
    "level_std and level_range. Raises ValueError when nothing is left after trimming or the\n"
    "move table has no move."};

// This entry follows the same calling convention and docstring layout as test_process_read_def.
const PyMethodDef test_ref_to_signal_def = {
    "_test_ref_to_signal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_ref_to_signal)),
    METH_FASTCALL | METH_KEYWORDS,
    "_test_ref_to_signal(query_to_sig, cigar_ops)\n--\n\n"
    "Map reference positions to signal positions through an alignment.\n\n"
    "query_to_sig holds the signal position of every query base plus a closing entry; cigar_ops\n"
    "is a list of (operation code, length) pairs with SAM/BAM numeric codes (0 M, 1 I, 2 D, 3 N,\n"
    "4 S, 5 H, 6 P, 7 =, 8 X; other codes are ignored). Returns the reference-to-signal map as\n"
    "a list of int, one entry per reference position plus a closing entry. This is the mapping\n"
    "the reference anchor of chunk extraction uses."};

}  // namespace nerit
