// extract_inference_chunks and extract_chunks_from_preloaded: a batch of reads to model-ready
// inference chunks in one call, reads processed in parallel with the interpreter lock released.
#include <orvalune/pod5/bulk.hpp>
#include <orvalune/signal/chunk/read_chunks.hpp>

#include "entry_points.hpp"
#include "inference_pipeline/driver.hpp"
#include "inference_pipeline/types.hpp"
#include "pod5_io.hpp"
#include "py/gil.hpp"
#include "py/numpy.hpp"

namespace nerit {

namespace {

namespace sig = orvalune::signal;

// The chunks of every read, by read index. A chunk's read id is left empty: the read's text is
// made once, as a Python object, when the results are converted.
std::vector<std::vector<sig::ChunkResult>> cut_all(const ExtractionArgs& a, const PreparedBatch& batch,
                                                   const SignalMap& signals) {
  return process_batch<sig::ChunkResult>(
      a, batch,
      [&](const std::string& id) -> const orvalune::pod5::Samples* {
        auto it = signals.find(id);  // looked up exactly as given
        return it == signals.end() ? nullptr : &it->second;
      },
      [&](const sig::ProcessedRead& read, const sig::ReadRows& rows, std::size_t r) {
        return sig::inference_chunks(read, rows, batch.config.inference_spec, a.motif_positions[r],
                                     batch.base_context, {});
      });
}

// (signal, encoding, features or None, read id, motif position) per chunk, reads in input order.
// This loop holds the interpreter lock, so it is the serial part of a call: each chunk costs one
// owner (its three arrays share it as their base) and the chunks of a read share one id text.
PyObject* to_python(const ExtractionArgs& a, std::vector<std::vector<sig::ChunkResult>>&& per_read) {
  std::size_t total = 0;
  for (const auto& chunks : per_read) total += chunks.size();
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(total)));
  if (!list) return nullptr;
  std::size_t i = 0;
  for (std::size_t r = 0; r < per_read.size(); ++r) {
    if (per_read[r].empty()) continue;
    const std::string& id = a.read_ids[r];
    py::Ref read_id = py::Ref::steal(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size())));
    if (!read_id) return nullptr;
    for (sig::ChunkResult& chunk : per_read[r]) {
      auto owned = std::make_unique<sig::ChunkResult>(std::move(chunk));
      sig::ChunkResult& c = *owned;
      const py::Ref owner = py::owner_capsule(std::move(owned));
      py::Ref signal = py::view(owner, c.signal.data(), c.signal.size(),
                                {static_cast<npy_intp>(c.signal.size())});
      py::Ref encoding = py::view(owner, c.encoding.data(), c.encoding.size(),
                                  {static_cast<npy_intp>(c.encoding_rows),
                                   static_cast<npy_intp>(c.encoding_width)},
                                  "Seq error: ");
      py::Ref features = c.features ? py::view(owner, c.features->data(), c.features->size(),
                                               {static_cast<npy_intp>(c.feature_channels),
                                                static_cast<npy_intp>(c.feature_width)},
                                               "Feat error: ")
                                    : py::Ref::borrow(Py_None);
      py::Ref position = py::Ref::steal(PyLong_FromLongLong(c.position));
      if (!position) return nullptr;
      PyObject* tuple = PyTuple_Pack(5, signal.get(), encoding.get(), features.get(), read_id.get(),
                                     position.get());
      if (!tuple) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i++), tuple);
    }
  }
  return list.release();
}

PyObject* extract_inference_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    const ExtractionArgs a =
        convert_extraction_args("extract_inference_chunks", SignalSource::Path, args, nargs, kwnames);
    const PreparedBatch batch = prepare_batch(a);
    std::vector<std::vector<sig::ChunkResult>> chunks;
    std::optional<std::string> io_error;
    {
      py::GilRelease release;
      auto signals = orvalune::pod5::read_signal_map_by_ids(a.pod5_path, a.read_ids);
      if (signals) chunks = cut_all(a, batch, *signals);
      else io_error = std::move(signals.error());
    }
    if (io_error) throw py::IoError(*io_error);
    return to_python(a, std::move(chunks));
  });
}

PyObject* extract_chunks_from_preloaded(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    const ExtractionArgs a = convert_extraction_args("extract_chunks_from_preloaded",
                                                     SignalSource::Preloaded, args, nargs, kwnames);
    const PreparedBatch batch = prepare_batch(a);
    const SignalMap& signals = preloaded_map(a.preloaded);  // immutable: shared without a lock
    auto chunks = py::without_gil([&] { return cut_all(a, batch, signals); });
    return to_python(a, std::move(chunks));
  });
}

const std::string kInferenceDoc =
    extraction_signature("extract_inference_chunks", "pod5_path") +
    "\n--\n\n"
    "Run the full production pipeline for a batch of reads and return model-ready inference\n"
    "chunks.\n\n"
    "In one call: raw signal from the POD5 file or directory, trimming and median/MAD\n"
    "normalisation, move-table or reference anchoring, optional signal-map refinement against a\n"
    "k-mer level table, per-base features, one chunk around every motif position, and the\n"
    "chunk's sequence encoding. Reads are processed in parallel with the interpreter lock\n"
    "released; reads that cannot be processed are skipped.\n\n"
    "Returns a list of (signal, encoding, features or None, read_id, position) tuples, reads in\n"
    "input order and motif positions in list order. signal is float32 of shape\n"
    "(channels * signal_len,); encoding is float32 (4, 2 * kmer_context + 1) for \"base_onehot\"\n"
    "or (4 * (before + after + 1), signal_len) for \"signal_kmer\"; features is float32\n"
    "(n_feature_channels, feature_end - feature_start + 1).";

const std::string kPreloadedDoc =
    extraction_signature("extract_chunks_from_preloaded", "preloaded") +
    "\n--\n\n"
    "Identical to extract_inference_chunks, but the raw signals come from a PreloadedSignals\n"
    "handle made by preload_pod5_signals, so this call does no POD5 I/O. Preloading the next\n"
    "batch in a background thread overlaps I/O with the processing and model inference of the\n"
    "current one.";

}  // namespace

const PyMethodDef extract_inference_chunks_def = {
    "extract_inference_chunks",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_inference_chunks)),
    METH_FASTCALL | METH_KEYWORDS, kInferenceDoc.c_str()};

const PyMethodDef extract_chunks_from_preloaded_def = {
    "extract_chunks_from_preloaded",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_chunks_from_preloaded)),
    METH_FASTCALL | METH_KEYWORDS, kPreloadedDoc.c_str()};

}  // namespace nerit
