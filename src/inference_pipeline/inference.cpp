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

std::vector<sig::ChunkResult> cut_all(const ExtractionArgs& a, const PreparedBatch& batch,
                                      const SignalMap& signals) {
  return process_batch<sig::ChunkResult>(
      a, batch,
      [&](const std::string& id) -> const orvalune::pod5::Samples* {
        auto it = signals.find(id);  // looked up exactly as given
        return it == signals.end() ? nullptr : &it->second;
      },
      [&](const sig::ProcessedRead& read, const sig::ReadRows& rows, std::size_t r) {
        return sig::inference_chunks(read, rows, batch.config.inference_spec, a.motif_positions[r],
                                     batch.base_context, a.read_ids[r]);
      });
}

// (signal, encoding, features or None, read id, motif position) per chunk, in order.
PyObject* to_python(std::vector<sig::ChunkResult>&& chunks) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(chunks.size())));
  if (!list) return nullptr;
  // The chunks of a read are consecutive: they share one text object for the read id, made
  // once (this loop holds the interpreter lock, so it is the serial part of a call).
  py::Ref read_id;
  const std::string* read_id_text = nullptr;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    sig::ChunkResult& c = chunks[i];
    py::Ref signal = py::adopt(std::move(c.signal));
    py::Ref encoding = py::adopt(std::move(c.encoding),
                                 {static_cast<npy_intp>(c.encoding_rows),
                                  static_cast<npy_intp>(c.encoding_width)},
                                 "Seq error: ");
    py::Ref features = c.features ? py::adopt(std::move(*c.features),
                                              {static_cast<npy_intp>(c.feature_channels),
                                               static_cast<npy_intp>(c.feature_width)},
                                              "Feat error: ")
                                  : py::Ref::borrow(Py_None);
    if (!read_id_text || *read_id_text != c.read_id) {
      read_id = py::Ref::steal(
          PyUnicode_FromStringAndSize(c.read_id.data(), static_cast<Py_ssize_t>(c.read_id.size())));
      read_id_text = &c.read_id;
    }
    py::Ref position = py::Ref::steal(PyLong_FromLongLong(c.position));
    if (!read_id || !position) return nullptr;
    PyObject* tuple = PyTuple_Pack(5, signal.get(), encoding.get(), features.get(), read_id.get(),
                                   position.get());
    if (!tuple) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return list.release();
}

PyObject* extract_inference_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    const ExtractionArgs a =
        convert_extraction_args("extract_inference_chunks", SignalSource::Path, args, nargs, kwnames);
    const PreparedBatch batch = prepare_batch(a);
    std::vector<sig::ChunkResult> chunks;
    std::optional<std::string> io_error;
    {
      py::GilRelease release;
      auto signals = orvalune::pod5::read_signal_map_by_ids(a.pod5_path, a.read_ids);
      if (signals) chunks = cut_all(a, batch, *signals);
      else io_error = std::move(signals.error());
    }
    if (io_error) throw py::IoError(*io_error);
    return to_python(std::move(chunks));
  });
}

PyObject* extract_chunks_from_preloaded(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    const ExtractionArgs a = convert_extraction_args("extract_chunks_from_preloaded",
                                                     SignalSource::Preloaded, args, nargs, kwnames);
    const PreparedBatch batch = prepare_batch(a);
    const SignalMap& signals = preloaded_map(a.preloaded);  // immutable: shared without a lock
    std::vector<sig::ChunkResult> chunks =
        py::without_gil([&] { return cut_all(a, batch, signals); });
    return to_python(std::move(chunks));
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
