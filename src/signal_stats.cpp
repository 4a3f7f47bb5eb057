// compute_signal_stats: the pipeline's per-base statistics for one read, for Python feature code
// that works read by read. Same implementation as the batch pipeline, so both agree exactly.
#include <orvalune/signal/stats.hpp>

#include "entry_points.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/numpy.hpp"

namespace nerit {

namespace {

PyObject* compute_signal_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::Arguments<2> a("compute_signal_stats", {"signal", "seq_to_sig_map"}, 2, args, nargs,
                       kwnames);
    PyArrayObject* signal = a.convert(0, [](PyObject* o) { return py::as_array<float>(o, 1); });
    PyArrayObject* map = a.convert(1, [](PyObject* o) { return py::as_array<std::int64_t>(o, 1); });

    // A strided view is refused here rather than copied: callers pass whole reads, and a silent
    // copy would hide a layout mistake upstream. Adjacent elements at a misaligned address (a
    // view into a byte buffer) are the caller's data as it is laid out, so those are accepted.
    std::vector<float> signal_copy;
    std::vector<std::int64_t> map_copy;
    auto sig = py::contiguous_view<float>(signal, signal_copy);
    if (!sig) throw py::InternalFailure("signal must be contiguous");
    auto sig_map = py::contiguous_view<std::int64_t>(map, map_copy);
    if (!sig_map) throw py::InternalFailure("sig_map must be contiguous");

    orvalune::signal::PerBaseStats s = orvalune::signal::compute_per_base_stats(*sig, *sig_map);

    py::Ref out[6] = {py::adopt(std::move(s.mean)),  py::adopt(std::move(s.median)),
                      py::adopt(std::move(s.std)),   py::adopt(std::move(s.range)),
                      py::adopt(std::move(s.skew)),  py::adopt(std::move(s.kurtosis))};
    PyObject* tuple = PyTuple_New(6);
    if (!tuple) return nullptr;
    for (int i = 0; i < 6; ++i) PyTuple_SET_ITEM(tuple, i, out[i].release());
    return tuple;
  });
}

}  // namespace

const PyMethodDef compute_signal_stats_def = {
    "compute_signal_stats", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compute_signal_stats)),
    METH_FASTCALL | METH_KEYWORDS,
    "compute_signal_stats(signal, seq_to_sig_map)\n--\n\n"
    "Per-base mean, median, standard deviation, range, skew and kurtosis of a read's signal.\n\n"
    "One native call replaces a Python loop over many small slices. The work is done by the\n"
    "same per-base statistics routine the chunk-extraction pipeline uses, so both paths give\n"
    "identical values for the same read and map, including how map entries outside the signal\n"
    "are handled: spans are clamped to [0, len(signal)), so negative entries count as 0, and a\n"
    "span that ends up empty reports 0 for every statistic. Skew and kurtosis (population\n"
    "moments, not bias-corrected) are always computed together with the other four.\n\n"
    "Args:\n"
    "    signal: 1-D contiguous float32 array of samples.\n"
    "    seq_to_sig_map: 1-D contiguous int64 array of B + 1 sample positions; base i owns\n"
    "        samples [map[i], map[i + 1]).\n\n"
    "Returns:\n"
    "    (mean, median, std, range, skew, kurtosis): six float32 arrays of length B (empty when\n"
    "    the map has fewer than two entries)."};

}  // namespace nerit
