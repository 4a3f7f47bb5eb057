// extract_inference_chunks and extract_chunks_from_preloaded: a batch of reads to model-ready
// inference chunks in one call, reads processed in parallel with the interpreter lock released.
#include <algorithm>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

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

// A read's chunks in one block (per chunk: signal, then encoding, then features), packed by the
// worker that cut them. The arrays handed to Python view the block and share it as their owner,
// so the calling thread, which creates and later frees the results while it holds the
// interpreter lock, handles one owner per read instead of three vectors per chunk that another
// thread allocated. Keeping one chunk's array keeps its read's block (a few kB per chunk).
struct ChunkLayout {
  std::size_t start = 0;                              // first element in the read's block
  std::size_t signal = 0, encoding = 0, features = 0;  // element counts
  std::uint64_t encoding_rows = 0, encoding_width = 0;
  std::uint64_t feature_channels = 0, feature_width = 0;
  bool has_features = false;
  std::int64_t position = 0;
};

struct PackedRead {
  std::unique_ptr<float[]> data;
  std::vector<ChunkLayout> chunks;
};

PackedRead pack(const std::vector<sig::ChunkResult>& results) {
  PackedRead p;
  p.chunks.reserve(results.size());
  std::size_t total = 0;
  for (const sig::ChunkResult& c : results) {
    ChunkLayout l;
    l.start = total;
    l.signal = c.signal.size();
    l.encoding = c.encoding.size();
    l.has_features = c.features.has_value();
    l.features = l.has_features ? c.features->size() : 0;
    l.encoding_rows = c.encoding_rows;
    l.encoding_width = c.encoding_width;
    l.feature_channels = c.feature_channels;
    l.feature_width = c.feature_width;
    l.position = c.position;
    total += l.signal + l.encoding + l.features;
    p.chunks.push_back(l);
  }
  if (p.chunks.empty()) return p;
  p.data.reset(new float[total]);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const sig::ChunkResult& c = results[i];
    float* out = p.data.get() + p.chunks[i].start;
    out = std::copy(c.signal.begin(), c.signal.end(), out);
    out = std::copy(c.encoding.begin(), c.encoding.end(), out);
    if (c.features) std::copy(c.features->begin(), c.features->end(), out);
  }
  return p;
}

// The chunks of read r, packed. Their read id is made once, as a Python object, when the
// results are converted.
auto cut_inference(const ExtractionArgs& a, const PreparedBatch& batch) {
  return [&a, &batch](const sig::ProcessedRead& read, const sig::ReadRows& rows, std::size_t r) {
    return pack(sig::inference_chunks(read, rows, batch.config.inference_spec, a.motif_positions[r],
                                      batch.base_context, {}));
  };
}

// The chunks of every read, by read index, from preloaded samples.
std::vector<PackedRead> cut_all(const ExtractionArgs& a, const PreparedBatch& batch,
                                const SignalMap& signals) {
  return process_batch<PackedRead>(
      a, batch,
      [&](const std::string& id) -> const orvalune::pod5::Samples* {
        auto it = signals.find(id);  // looked up exactly as given
        return it == signals.end() ? nullptr : &it->second;
      },
      cut_inference(a, batch));
}

// (signal, encoding, features or None, read id, motif position) per chunk, reads in input order.
// This loop holds the interpreter lock, so it is the serial part of a call: each read costs one
// owner (its block, which the arrays of all its chunks share as their base) and one id text.
PyObject* to_python(const ExtractionArgs& a, std::vector<PackedRead>&& per_read) {
  std::size_t total = 0;
  for (const auto& read : per_read) total += read.chunks.size();
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(total)));
  if (!list) return nullptr;
  std::size_t i = 0;
  for (std::size_t r = 0; r < per_read.size(); ++r) {
    PackedRead& read = per_read[r];
    if (read.chunks.empty()) continue;
    const std::string& id = a.read_ids[r];
    py::Ref read_id = py::Ref::steal(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size())));
    if (!read_id) return nullptr;
    float* const data = read.data.get();
    const py::Ref owner = py::owner_capsule(std::move(read.data));
    for (const ChunkLayout& c : read.chunks) {
      float* const block = data + c.start;
      py::Ref signal = py::view(owner, block, c.signal, {static_cast<npy_intp>(c.signal)});
      py::Ref encoding = py::view(owner, block + c.signal, c.encoding,
                                  {static_cast<npy_intp>(c.encoding_rows),
                                   static_cast<npy_intp>(c.encoding_width)},
                                  "Seq error: ");
      py::Ref features = c.has_features ? py::view(owner, block + c.signal + c.encoding, c.features,
                                                   {static_cast<npy_intp>(c.feature_channels),
                                                    static_cast<npy_intp>(c.feature_width)},
                                                   "Feat error: ")
                                        : py::Ref::borrow(Py_None);
      py::Ref position = py::Ref::steal(PyLong_FromLongLong(c.position));
      if (!position) return nullptr;
      PyObject* tuple = PyTuple_Pack(5, signal.get(), encoding.get(), features.get(), read_id.get(),
                                     position.get());
      if (!tuple) return nullptr;
      py::untrack_plain_tuple(tuple);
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
    std::vector<PackedRead> chunks;
    std::optional<std::string> io_error;
    {
      py::GilRelease release;
      auto cut = process_from_source<PackedRead>(a, batch, cut_inference(a, batch));
      if (cut) chunks = std::move(*cut);
      else io_error = std::move(cut.error());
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
    "(n_feature_channels, feature_end - feature_start + 1)." +
    std::string(kReferenceAnchorDoc);

const std::string kPreloadedDoc =
    extraction_signature("extract_chunks_from_preloaded", "preloaded") +
    "\n--\n\n"
    "Identical to extract_inference_chunks, but the raw signals come from a PreloadedSignals\n"
    "handle made by preload_pod5_signals, so this call does no POD5 I/O. Preloading the next\n"
    "batch in a background thread overlaps I/O with the processing and model inference of the\n"
    "current one." +
    std::string(kReferenceAnchorDoc);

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
