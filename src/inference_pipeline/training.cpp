// extract_training_chunks: training chunks as dicts, with the number of requested reads that the
// POD5 source holds no signal for.
#include <unordered_map>

#include <orvalune/pod5/bulk.hpp>
#include <orvalune/signal/chunk/read_chunks.hpp>

#include "entry_points.hpp"
#include "inference_pipeline/driver.hpp"
#include "inference_pipeline/types.hpp"
#include "py/gil.hpp"
#include "py/numpy.hpp"

namespace nerit {

namespace {

namespace sig = orvalune::signal;

// The hand-off from the lock-free part of a call to the conversion loop: every chunk of the batch
// in one vector, the run labels keyed by read id, and the count of requested reads that the POD5
// source did not hold.
struct TrainingBatch {
  std::vector<sig::TrainingChunkResult> chunks;
  std::unordered_map<std::string, RunLabels> labels;
  std::size_t n_missing = 0;
};

// Consumes the records; TrainingSignals takes them over and answers lookups by read id. Each read
// is cut into its own vector of chunks, tagged with a.read_ids[r], and the vectors are flattened
// in read order. The labels are moved out only after process_batch returns, because both lambdas
// reference `signals` until then.
TrainingBatch run(const ExtractionArgs& a, const PreparedBatch& batch,
                  std::vector<orvalune::pod5::BulkSignal>&& records) {
  TrainingSignals signals(a, std::move(records));
  TrainingBatch out;
  out.n_missing = signals.n_missing;
  out.chunks = flatten(process_batch<std::vector<sig::TrainingChunkResult>>(
      a, batch, [&](const std::string& id) { return signals.find(id); },
      [&](const sig::ProcessedRead& read, const sig::ReadRows& rows, std::size_t r) {
        return sig::training_chunks(read, rows, batch.config, a.motif_positions[r],
                                    batch.base_context, a.read_ids[r]);
      }));
  out.labels = std::move(signals.labels);
  return out;
}

// New str from the bytes of s, decoded as UTF-8. Throwing ErrorAlreadySet leaves the Python error
// in place for py::guarded to report.
py::Ref text(const std::string& s) {
  py::Ref t = py::Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  if (!t) throw py::ErrorAlreadySet{};
  return t;
}

// Same pattern as text: a null result from CPython becomes an exception that keeps the already-set
// Python error.
py::Ref integer(long long v) {
  py::Ref i = py::Ref::steal(PyLong_FromLongLong(v));
  if (!i) throw py::ErrorAlreadySet{};
  return i;
}

// PyDict_SetItemString takes its own reference, so the caller's Ref still releases its one when it
// goes out of scope.
void set(PyObject* dict, const char* key, const py::Ref& value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw py::ErrorAlreadySet{};
}

// Moves the arrays out of c, so each chunk can be converted only once. A read without labels gets
// the values of a default-constructed RunLabels.
py::Ref to_dict(sig::TrainingChunkResult& c, const RunLabels* labels) {
  static const RunLabels kUnknown{};
  if (!labels) labels = &kUnknown;
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) throw py::ErrorAlreadySet{};
  // Read before dwell and features are moved out below; after the moves the vectors would be
  // empty.
  const auto width = static_cast<npy_intp>(c.dwell.size());
  const auto channels = static_cast<npy_intp>(c.feature_channel_count);
  set(d.get(), "signal", py::adopt(std::move(c.signal)));
  set(d.get(), "sequence", text(c.sequence));
  set(d.get(), "read_id", text(c.read_id));
  set(d.get(), "base_idx", integer(c.base_idx));
  set(d.get(), "focus_signal_pos", integer(c.focus_signal_pos));
  set(d.get(), "run_id", text(labels->run_id));
  set(d.get(), "flow_cell_id", text(labels->flow_cell_id));
  set(d.get(), "dwell", py::adopt(std::move(c.dwell)));
  // When either dimension is zero the shape becomes (0, 0); for example 3 channels and width 0
  // gives (0, 0), not (3, 0).
  const bool no_features = channels == 0 || width == 0;
  set(d.get(), "features",
      py::adopt(std::move(c.features), {no_features ? 0 : channels, no_features ? 0 : width},
                "Feature error: "));
  // The three optional keys are left out of the dict, rather than set to empty arrays or text,
  // when their data is empty.
  if (!c.seq_to_sig_map.empty()) set(d.get(), "seq_to_sig_map", py::adopt(std::move(c.seq_to_sig_map)));
  if (!c.sequence_with_kmer_context.empty()) {
    set(d.get(), "sequence_with_kmer_context", text(c.sequence_with_kmer_context));
  }
  if (!c.signal_residual.empty()) set(d.get(), "signal_residual", py::adopt(std::move(c.signal_residual)));
  return d;
}

// Arguments are converted and the batch prepared while the lock is held. The POD5 read and the
// chunk cutting run with it released. An I/O error is carried out of that scope as text and raised
// only after the lock is back, since raising a Python exception needs it.
PyObject* extract_training_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    const ExtractionArgs a =
        convert_extraction_args("extract_training_chunks", SignalSource::Path, args, nargs, kwnames);
    const PreparedBatch batch = prepare_batch(a);
    TrainingBatch result;
    std::optional<std::string> io_error;
    {
      py::GilRelease release;
      auto records = orvalune::pod5::read_signals_by_ids(a.pod5_path, a.read_ids);
      if (records) result = run(a, batch, std::move(*records));
      else io_error = std::move(records.error());
    }
    if (io_error) throw py::IoError(*io_error);

    // If to_dict throws partway through, this Ref frees the list along with the items already
    // stored in it.
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(result.chunks.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < result.chunks.size(); ++i) {
      auto it = result.labels.find(result.chunks[i].read_id);
      py::Ref d = to_dict(result.chunks[i], it == result.labels.end() ? nullptr : &it->second);
      // PyList_SET_ITEM steals the reference, hence release() rather than get().
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    py::Ref missing = integer(static_cast<long long>(result.n_missing));
    // PyTuple_Pack takes its own references. The list and count Refs drop theirs on return, and a
    // null result passes the error up.
    return PyTuple_Pack(2, list.get(), missing.get());
  });
}

// Built during static initialisation; the method table keeps a pointer into this string, so it
// must live as long as the module.
const std::string kTrainingDoc =
    extraction_signature("extract_training_chunks", "pod5_path") +
    "\n--\n\n"
    "Run the production pipeline for a batch of reads and return training chunks.\n\n"
    "Returns (chunks, n_missing_from_pod5). chunks is a list of dicts, one per chunk, with the\n"
    "keys signal, sequence, read_id, base_idx, focus_signal_pos, run_id, flow_cell_id, dwell\n"
    "and features, plus seq_to_sig_map, sequence_with_kmer_context and signal_residual when\n"
    "they are not empty; labels are attached by the caller. n_missing_from_pod5 counts the\n"
    "submitted read ids the POD5 source holds no signal for, which tells a pre-filtered POD5\n"
    "file (benign) from reads that were found but produced no chunks (a real failure)." +
    std::string(kReferenceAnchorDoc);

}  // namespace

const PyMethodDef extract_training_chunks_def = {
    "extract_training_chunks",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_training_chunks)),
    METH_FASTCALL | METH_KEYWORDS, kTrainingDoc.c_str()};

}  // namespace nerit
