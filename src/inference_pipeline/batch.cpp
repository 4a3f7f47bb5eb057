// extract_chunk_batch: the chunks of a batch as a few stacked arrays (and, for training, values
// plus offsets for the fields whose length varies), filled by the workers instead of built as
// Python objects per chunk and stacked by the caller.
//
// How the arrays are filled: a read's chunk count is known only once the read is prepared (its
// moves, its reference crop, its refinement and the k-mer inputs of each window decide it), and
// keeping every prepared read until all counts are known would hold whole-read signals and rows,
// far more memory than the chunks. So each worker cuts its read's chunks into the read's own
// buffers, the counts give every read its first row, and a second parallel pass copies each
// read's chunks once into their rows and frees them. That copy is the one the list-returning
// entry points spend packing a read's chunks into one block, so no chunk costs more here.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <variant>

#include <fmt/format.h>

#include <orvalune/pod5/bulk.hpp>
#include <orvalune/pod5/sample_pool.hpp>
#include <orvalune/signal/chunk/read_chunks.hpp>
#include <orvalune/signal/seq_encoding.hpp>

#include "entry_points.hpp"
#include "inference_pipeline/driver.hpp"
#include "inference_pipeline/types.hpp"
#include "pod5_io.hpp"
#include "py/gil.hpp"
#include "py/numpy.hpp"

namespace nerit {

namespace {

namespace sig = orvalune::signal;

constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max();

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

// The fields of fixed shape, in the order of the result. A chunk fills one row of each.
enum Field : std::size_t {
  Signal, Encoding, Features, Position, ReadIndex, FocusSignalPos, Dwell, Sequence, kFieldCount
};

struct FieldSpec {
  const char* name;
  int type;               // NumPy type number
  const char* dtype;      // its name
  std::size_t item_size;  // bytes per element
};

constexpr FieldSpec kFields[kFieldCount] = {
    {"signal", NPY_FLOAT32, "float32", 4},          {"encoding", NPY_FLOAT32, "float32", 4},
    {"features", NPY_FLOAT32, "float32", 4},        {"position", NPY_INT64, "int64", 8},
    {"read_index", NPY_INT32, "int32", 4},          {"focus_signal_pos", NPY_INT64, "int64", 8},
    {"dwell", NPY_FLOAT32, "float32", 4},           {"sequence", NPY_UINT8, "uint8", 1},
};

// The shape of one chunk's row in every field this call returns, from its configuration.
struct Geometry {
  bool training = false;
  std::size_t channels = 0, signal_len = 0;        // C, T
  std::size_t enc_rows = 0, enc_width = 0;
  std::size_t feature_channels = 0, feature_width = 0;  // F, E
  std::size_t sequence_len = 0;                    // 2k + 1 (training)
  bool present[kFieldCount] = {};
  std::vector<std::size_t> row_dims[kFieldCount];  // dimensions after the first

  std::size_t row_elements(Field f) const {
    std::size_t n = 1;
    for (const std::size_t d : row_dims[f]) n = saturating_mul(n, d);
    return n;
  }
};

std::size_t to_size(__int128 v) {
  if (v <= 0) return 0;
  return v >= static_cast<__int128>(kSaturated) ? kSaturated : static_cast<std::size_t>(v);
}

Geometry geometry(const sig::PipelineConfig& config, bool training) {
  const sig::ChunkSpec& spec = config.inference_spec;
  Geometry g;
  g.training = training;
  g.channels = spec.signal_channels.size();
  g.signal_len = spec.signal_len;
  if (const auto* onehot = std::get_if<sig::BaseOnehot>(&spec.seq_encoding)) {
    g.enc_rows = 4;
    g.enc_width = to_size(2 * static_cast<__int128>(onehot->context) + 1);
  } else if (const auto* kmer = std::get_if<sig::SignalKmer>(&spec.seq_encoding)) {
    g.enc_rows = sig::signal_kmer_channels(kmer->before, kmer->after);
    g.enc_width = spec.signal_len;
  }
  g.feature_channels = spec.feature_channels.size();
  g.feature_width = to_size(static_cast<__int128>(spec.feature_end) - spec.feature_start + 1);
  g.sequence_len = to_size(2 * static_cast<__int128>(std::max<std::int64_t>(config.kmer_context, 0)) + 1);

  g.present[Signal] = g.present[Encoding] = g.present[Position] = g.present[ReadIndex] = true;
  g.present[Features] = g.feature_channels != 0;
  g.present[FocusSignalPos] = g.present[Dwell] = g.present[Sequence] = training;
  g.row_dims[Signal] = {g.channels, g.signal_len};
  g.row_dims[Encoding] = {g.enc_rows, g.enc_width};
  g.row_dims[Features] = {g.feature_channels, g.feature_width};
  g.row_dims[Dwell] = {g.feature_width};
  g.row_dims[Sequence] = {g.sequence_len};
  return g;
}

std::string shape_text(std::span<const npy_intp> dims) {
  std::string s;
  for (const npy_intp d : dims) s += (s.empty() ? "" : ", ") + std::to_string(d);
  return "(" + s + (dims.size() == 1 ? ",)" : ")");
}

// A result buffer from the sample pool: a loader drops each batch's arrays and asks for the next
// batch's of about the same sizes, which then reuse those pages instead of faulting in fresh ones.
struct PooledBlock {
  void* data = nullptr;
  std::size_t bytes = 0;
  PooledBlock(std::size_t n) : data(n < orvalune::pod5::kSamplePoolMinBytes
                                        ? ::operator new(n)
                                        : orvalune::pod5::acquire_sample_block(n)),
                               bytes(n) {}
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;
  ~PooledBlock() {
    if (bytes < orvalune::pod5::kSamplePoolMinBytes) ::operator delete(data);
    else orvalune::pod5::release_sample_block(data, bytes);
  }
};

// Where each field's rows go: an array of the caller's (checked, rows counted from its start)
// or, when none was given, a buffer allocated at its final size once the chunks are counted.
struct Destination {
  py::Ref caller;  // the caller's array, held for the call
  std::size_t capacity = 0;
  std::unique_ptr<PooledBlock> owned;
  std::byte* data = nullptr;
};

std::string quoted_key(PyObject* key) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &n);
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return sig::quoted_value(std::string_view(s, static_cast<std::size_t>(n)));
}

// Checks the caller's `out` dict against the fields this call returns: every key a field of
// fixed shape that the call returns, every value a writeable, aligned, C-contiguous array of the
// field's dtype (native order) and row shape, no two of them sharing memory. Its size is checked
// once the chunks are counted. The items are read from a private list: no Python code runs while
// they are checked, and the arrays stay alive whatever the caller does with its dict meanwhile.
void take_caller_arrays(PyObject* out, const Geometry& g, Destination (&dest)[kFieldCount]) {
  if (out == Py_None) return;
  py::Ref items = py::Ref::steal(PyDict_Items(out));
  if (!items) throw py::ErrorAlreadySet{};
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    std::size_t f = kFieldCount;
    if (PyUnicode_Check(key)) {
      for (std::size_t k = 0; k < kFieldCount; ++k) {
        if (g.present[k] && PyUnicode_CompareWithASCIIString(key, kFields[k].name) == 0) f = k;
      }
    }
    if (f == kFieldCount) {
      std::string known;
      for (std::size_t k = 0; k < kFieldCount; ++k) {
        if (g.present[k]) known += (known.empty() ? "" : ", ") + std::string(kFields[k].name);
      }
      throw py::ValueError(fmt::format("out: {} is not a field of fixed shape of this call ({})",
                                       PyUnicode_Check(key) ? quoted_key(key) : "a key that is not a str",
                                       known));
    }
    const char* name = kFields[f].name;
    if (!PyArray_Check(value)) {
      throw py::ConversionError{PyExc_TypeError,
                                fmt::format("out[\"{}\"]: expected numpy.ndarray, got {}", name,
                                            Py_TYPE(value)->tp_name)};
    }
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_TYPE(a) != kFields[f].type || !PyArray_ISNOTSWAPPED(a)) {
      py::Ref dtype = py::Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
      const char* text = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
      if (!text) PyErr_Clear();
      throw py::ValueError(fmt::format("out[\"{}\"]: expected dtype {} in native byte order, got {}{}",
                                       name, kFields[f].dtype, text ? text : "?",
                                       PyArray_ISNOTSWAPPED(a) ? "" : " (byte-swapped)"));
    }
    const std::vector<std::size_t>& row = g.row_dims[f];
    const std::span<const npy_intp> dims(PyArray_DIMS(a), static_cast<std::size_t>(PyArray_NDIM(a)));
    bool same = dims.size() == row.size() + 1;
    for (std::size_t d = 0; same && d < row.size(); ++d) {
      same = static_cast<std::size_t>(dims[d + 1]) == row[d];
    }
    if (!same) {
      std::string want = "(n";
      for (const std::size_t d : row) want += fmt::format(", {}", d);
      want += row.empty() ? ",)" : ")";
      throw py::ValueError(fmt::format("out[\"{}\"]: expected shape {}, got {}", name, want, shape_text(dims)));
    }
    if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
      throw py::ValueError(fmt::format("out[\"{}\"]: {}", name, py::kNotContiguous));
    }
    if (!PyArray_ISWRITEABLE(a)) {
      throw py::ValueError(fmt::format("out[\"{}\"]: the array is not writeable", name));
    }
    dest[f].caller = py::Ref::borrow(value);
    dest[f].capacity = static_cast<std::size_t>(dims[0]);
    dest[f].data = static_cast<std::byte*>(PyArray_DATA(a));
  }
  // Two fields written into the same bytes would race: refuse overlapping arrays.
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    for (std::size_t h = f + 1; h < kFieldCount; ++h) {
      if (!dest[f].caller || !dest[h].caller) continue;
      auto* a = reinterpret_cast<PyArrayObject*>(dest[f].caller.get());
      auto* b = reinterpret_cast<PyArrayObject*>(dest[h].caller.get());
      const std::byte* a0 = dest[f].data;
      const std::byte* b0 = dest[h].data;
      const std::byte* a1 = a0 + PyArray_NBYTES(a);
      const std::byte* b1 = b0 + PyArray_NBYTES(b);
      if (a0 < b1 && b0 < a1) {
        throw py::ValueError(fmt::format("out[\"{}\"] and out[\"{}\"] share memory", kFields[f].name,
                                         kFields[h].name));
      }
    }
  }
}

// Training chunk text is the motif bases widened byte by byte to UTF-8 (bytes above 127 become
// two-byte characters); the "sequence" field holds the bytes themselves, one per base.
void narrow_latin1(std::string_view utf8, std::uint8_t* out) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80 || i + 1 == utf8.size()) {
      *out++ = c;
    } else {
      *out++ = static_cast<std::uint8_t>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
}

// What a chunk of either kind contributes to each field.
std::int64_t position_of(const sig::ChunkResult& c) { return c.position; }
std::int64_t position_of(const sig::TrainingChunkResult& c) { return c.base_idx; }

[[noreturn]] void inconsistent(const char* what) {
  throw py::InternalFailure(fmt::format("a chunk's {} does not have the configured size", what));
}

// The chunk's sizes against the configured row shapes. Both come from the same configuration, so
// a mismatch is a defect, and it is caught before anything is copied.
void check_sizes(const sig::ChunkResult& c, const Geometry& g) {
  if (c.signal.size() != g.row_elements(Signal)) inconsistent("signal");
  if (c.encoding.size() != g.row_elements(Encoding)) inconsistent("encoding");
  if (c.features.has_value() != g.present[Features] ||
      (c.features && c.features->size() != g.row_elements(Features))) {
    inconsistent("features");
  }
}

void check_sizes(const sig::TrainingChunkResult& c, const Geometry& g) {
  if (c.signal.size() != g.signal_len ||
      c.signal_residual.size() != (g.channels > 1 ? g.signal_len : 0) || g.channels > 2) {
    inconsistent("signal");
  }
  if (c.encoding.size() != g.row_elements(Encoding)) inconsistent("encoding");
  if (c.features.size() != (g.present[Features] ? g.row_elements(Features) : 0)) inconsistent("features");
  if (c.dwell.size() != g.feature_width) inconsistent("dwell");
  // One base per byte that does not continue a two-byte character.
  const auto bases = std::count_if(c.sequence.begin(), c.sequence.end(),
                                   [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
  if (static_cast<std::size_t>(bases) != g.sequence_len) inconsistent("sequence");
}

template <class T>
T* row_of(const Destination& d, std::size_t elements, std::size_t row) {
  return reinterpret_cast<T*>(d.data) + elements * row;
}

template <class T>
void copy_row(const std::vector<T>& from, const Destination& d, std::size_t row) {
  if (!from.empty()) std::memcpy(row_of<T>(d, from.size(), row), from.data(), from.size() * sizeof(T));
}

// The rows of one chunk.
void fill(const sig::ChunkResult& c, const Geometry& g, const Destination (&dest)[kFieldCount],
          std::size_t row) {
  copy_row(c.signal, dest[Signal], row);
  copy_row(c.encoding, dest[Encoding], row);
  if (c.features) copy_row(*c.features, dest[Features], row);
}

void fill(const sig::TrainingChunkResult& c, const Geometry& g, const Destination (&dest)[kFieldCount],
          std::size_t row) {
  float* signal = row_of<float>(dest[Signal], g.row_elements(Signal), row);
  if (!c.signal.empty()) std::memcpy(signal, c.signal.data(), c.signal.size() * sizeof(float));
  if (!c.signal_residual.empty()) {
    std::memcpy(signal + g.signal_len, c.signal_residual.data(), c.signal_residual.size() * sizeof(float));
  }
  copy_row(c.encoding, dest[Encoding], row);
  if (g.present[Features]) copy_row(c.features, dest[Features], row);
  copy_row(c.dwell, dest[Dwell], row);
  row_of<std::int64_t>(dest[FocusSignalPos], 1, row)[0] = c.focus_signal_pos;
  narrow_latin1(c.sequence, row_of<std::uint8_t>(dest[Sequence], g.sequence_len, row));
}

// The fields of training chunks whose length varies: every chunk's values one after another,
// chunk i's at [offsets[i], offsets[i + 1]).
struct Ragged {
  std::vector<std::int64_t> map_offsets, text_offsets;
  std::vector<std::int64_t> map_values;
  std::vector<std::uint8_t> text_values;
};

// A batch's chunks, cut per read by the workers, and where each read's rows start.
template <class Chunk>
struct Cut {
  std::vector<std::vector<Chunk>> per_read;
  std::vector<std::size_t> first_row;  // per read, then the total
  std::size_t count = 0;
};

template <class Chunk>
void count_rows(Cut<Chunk>& cut, const Geometry& g) {
  cut.first_row.resize(cut.per_read.size() + 1);
  std::size_t rows = 0;
  for (std::size_t r = 0; r < cut.per_read.size(); ++r) {
    cut.first_row[r] = rows;
    for (const Chunk& c : cut.per_read[r]) check_sizes(c, g);
    rows += cut.per_read[r].size();
  }
  cut.first_row.back() = rows;
  cut.count = rows;
}

void allocate(Destination& d, std::size_t rows, std::size_t row_elements, std::size_t item_size) {
  const std::size_t bytes = saturating_mul(saturating_mul(rows, row_elements), item_size);
  if (bytes > static_cast<std::size_t>(std::numeric_limits<npy_intp>::max())) throw std::bad_alloc();
  d.owned = std::make_unique<PooledBlock>(bytes);  // every byte is written by the fill
  d.data = static_cast<std::byte*>(d.owned->data);
  d.capacity = rows;
}

// Copies every read's chunks into their rows, a read per task, and frees each read's chunks
// once they are copied (on the worker, so the buffers go back to the allocator they came from).
template <class Chunk>
void fill_all(Cut<Chunk>& cut, const Geometry& g, const Destination (&dest)[kFieldCount],
              Ragged* ragged) {
  orvalune::parallel_for(cut.per_read.size(), [&](std::size_t r) {
    std::size_t row = cut.first_row[r];
    for (const Chunk& c : cut.per_read[r]) {
      fill(c, g, dest, row);
      row_of<std::int64_t>(dest[Position], 1, row)[0] = position_of(c);
      row_of<std::int32_t>(dest[ReadIndex], 1, row)[0] = static_cast<std::int32_t>(r);
      if constexpr (std::is_same_v<Chunk, sig::TrainingChunkResult>) {
        std::copy(c.seq_to_sig_map.begin(), c.seq_to_sig_map.end(),
                  ragged->map_values.begin() + ragged->map_offsets[row]);
        std::copy(c.sequence_with_kmer_context.begin(), c.sequence_with_kmer_context.end(),
                  ragged->text_values.begin() + ragged->text_offsets[row]);
      }
      ++row;
    }
    std::vector<Chunk>().swap(cut.per_read[r]);
  });
}

template <class Chunk>
void lay_out_ragged(const Cut<Chunk>& cut, Ragged& ragged) {
  ragged.map_offsets.assign(cut.count + 1, 0);
  ragged.text_offsets.assign(cut.count + 1, 0);
  std::size_t row = 0;
  for (const auto& chunks : cut.per_read) {
    for (const Chunk& c : chunks) {
      ragged.map_offsets[row + 1] = ragged.map_offsets[row] + static_cast<std::int64_t>(c.seq_to_sig_map.size());
      ragged.text_offsets[row + 1] =
          ragged.text_offsets[row] + static_cast<std::int64_t>(c.sequence_with_kmer_context.size());
      ++row;
    }
  }
  ragged.map_values.resize(static_cast<std::size_t>(ragged.map_offsets.back()));
  ragged.text_values.resize(static_cast<std::size_t>(ragged.text_offsets.back()));
}

// An array over `rows` rows of a destination: a view of the first rows of the caller's array,
// or the allocated buffer handed over.
py::Ref result_array(Destination& d, const FieldSpec& spec, const Geometry& g, Field f, std::size_t rows) {
  std::vector<npy_intp> dims = {static_cast<npy_intp>(rows)};
  for (const std::size_t x : g.row_dims[f]) {
    if (x > static_cast<std::size_t>(std::numeric_limits<npy_intp>::max())) throw std::bad_alloc();
    dims.push_back(static_cast<npy_intp>(x));
  }
  py::Ref base;
  if (d.caller) {
    base = py::Ref::borrow(d.caller.get());
  } else {
    base = py::owner_capsule(std::move(d.owned));
  }
  // Created as a plain ndarray through the C API, so that no method of a caller's array
  // subclass runs; its base keeps the caller's array (or the buffer) alive.
  py::Ref array = py::Ref::steal(PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), dims.data(),
                                             spec.type, nullptr, d.data, 0, NPY_ARRAY_CARRAY, nullptr));
  if (!array) throw py::ErrorAlreadySet{};
  Py_INCREF(base.get());
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), base.get()) < 0) {
    throw py::ErrorAlreadySet{};
  }
  return array;
}

void set(PyObject* dict, const char* key, py::Ref value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) throw py::ErrorAlreadySet{};
}

py::Ref text_list(const ExtractionArgs& a, const std::unordered_map<std::string, RunLabels>& labels,
                  std::string RunLabels::*field) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(a.read_ids.size())));
  if (!list) throw py::ErrorAlreadySet{};
  for (std::size_t r = 0; r < a.read_ids.size(); ++r) {
    const auto it = labels.find(a.read_ids[r]);
    const std::string empty;
    const std::string& s = it == labels.end() ? empty : it->second.*field;
    PyObject* t = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!t) throw py::ErrorAlreadySet{};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), t);
  }
  return list;
}

template <class Chunk>
PyObject* run(const BatchArgs& b, const PreparedBatch& batch, const Geometry& g,
              Destination (&dest)[kFieldCount]) {
  constexpr bool training = std::is_same_v<Chunk, sig::TrainingChunkResult>;
  const ExtractionArgs& a = b.extraction;
  const auto cut_read = [&](const sig::ProcessedRead& read, const sig::ReadRows& rows, std::size_t r) {
    if constexpr (training) {
      return sig::training_chunks(read, rows, batch.config, a.motif_positions[r], batch.base_context,
                                  {}, /*with_encoding=*/true);
    } else {
      return sig::inference_chunks(read, rows, batch.config.inference_spec, a.motif_positions[r],
                                   batch.base_context, {});
    }
  };

  Cut<Chunk> cut;
  Ragged ragged;
  std::unordered_map<std::string, RunLabels> labels;
  std::size_t n_missing = 0;
  std::optional<std::string> io_error;
  std::optional<std::string> too_small;
  {
    py::GilRelease release;
    if (a.preloaded) {
      const SignalMap& signals = preloaded_map(a.preloaded);  // immutable: shared without a lock
      const auto samples_of = [&](const std::string& id) -> const orvalune::pod5::Samples* {
        auto it = signals.find(id);
        return it == signals.end() ? nullptr : &it->second;
      };
      for (const std::string& id : a.read_ids) n_missing += signals.count(id) == 0;
      cut.per_read = process_batch<std::vector<Chunk>>(a, batch, samples_of, cut_read);
    } else if constexpr (training) {
      // Training needs each read's run labels, which come with the gathered records.
      auto records = orvalune::pod5::read_signals_by_ids(a.pod5_path, a.read_ids);
      if (records) {
        TrainingSignals signals(a, std::move(*records));
        n_missing = signals.n_missing;
        cut.per_read = process_batch<std::vector<Chunk>>(
            a, batch, [&](const std::string& id) { return signals.find(id); }, cut_read);
        labels = std::move(signals.labels);
      } else {
        io_error = std::move(records.error());
      }
    } else {
      auto per_read = process_from_source<std::vector<Chunk>>(a, batch, cut_read);
      if (per_read) cut.per_read = std::move(*per_read);
      else io_error = std::move(per_read.error());
    }

    if (!io_error) {
      count_rows(cut, g);
      for (std::size_t f = 0; f < kFieldCount && !too_small; ++f) {
        if (dest[f].caller && dest[f].capacity < cut.count) {
          too_small = fmt::format("out[\"{}\"] holds {} chunks, the batch has {}", kFields[f].name,
                                  dest[f].capacity, cut.count);
        }
      }
      if (!too_small) {
        for (std::size_t f = 0; f < kFieldCount; ++f) {
          if (g.present[f] && !dest[f].caller) {
            allocate(dest[f], cut.count, g.row_elements(static_cast<Field>(f)), kFields[f].item_size);
          }
        }
        if constexpr (training) lay_out_ragged(cut, ragged);
        fill_all(cut, g, dest, &ragged);
      }
    }
  }
  if (io_error) throw py::IoError(*io_error);
  if (too_small) throw py::ValueError(*too_small);

  py::Ref result = py::Ref::steal(PyDict_New());
  if (!result) return nullptr;
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    if (g.present[f]) {
      set(result.get(), kFields[f].name, result_array(dest[f], kFields[f], g, static_cast<Field>(f), cut.count));
    }
  }
  if constexpr (training) {
    set(result.get(), "seq_to_sig_map", py::adopt(std::move(ragged.map_values)));
    set(result.get(), "seq_to_sig_map_offsets", py::adopt(std::move(ragged.map_offsets)));
    set(result.get(), "sequence_with_kmer_context", py::adopt(std::move(ragged.text_values)));
    set(result.get(), "sequence_with_kmer_context_offsets", py::adopt(std::move(ragged.text_offsets)));
    set(result.get(), "run_id", text_list(a, labels, &RunLabels::run_id));
    set(result.get(), "flow_cell_id", text_list(a, labels, &RunLabels::flow_cell_id));
    set(result.get(), "missing", py::Ref::steal(PyLong_FromSize_t(n_missing)));
  }
  set(result.get(), "count", py::Ref::steal(PyLong_FromSize_t(cut.count)));
  return result.release();
}

PyObject* extract_chunk_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    const BatchArgs b = convert_batch_args("extract_chunk_batch", args, nargs, kwnames);
    const PreparedBatch batch = prepare_batch(b.extraction);
    if (b.extraction.read_ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw py::ValueError("extract_chunk_batch takes at most 2147483647 read ids (read_index is int32)");
    }
    const Geometry g = geometry(batch.config, b.training);
    Destination dest[kFieldCount];
    take_caller_arrays(b.out.get(), g, dest);
    return b.training ? run<sig::TrainingChunkResult>(b, batch, g, dest)
                      : run<sig::ChunkResult>(b, batch, g, dest);
  });
}

std::string batch_signature() {
  std::string s = extraction_signature("extract_chunk_batch", "source");
  s.pop_back();  // the closing parenthesis
  return s + ", *, training=False, out=None)";
}

const std::string kBatchDoc =
    batch_signature() +
    "\n--\n\n"
    "Run the same pipeline as extract_inference_chunks (source a POD5 path) or\n"
    "extract_chunks_from_preloaded (source a PreloadedSignals handle) and return the chunks\n"
    "stacked: a dict of arrays that the workers fill in place, with no Python object per chunk.\n"
    "Chunks come in the order the other entry points give them; the arguments, their checks and\n"
    "their errors are theirs.\n\n"
    "Keys, for N chunks:\n"
    "  signal      float32 (N, C, signal_len): all signal channels (C = 2 with the residual)\n"
    "  encoding    float32 (N, rows, width): the sequence encoding\n"
    "  features    float32 (N, F, E): only when feature channels are configured\n"
    "  position    int64 (N,): the motif position (base index) of each chunk\n"
    "  read_index  int32 (N,): the position in read_ids of each chunk's read\n"
    "  count       int: N\n\n"
    "With training=True the chunks are those of extract_training_chunks (a chunk whose window\n"
    "touches no base is kept, with a zero \"signal_kmer\" encoding), and the dict also holds:\n"
    "  focus_signal_pos    int64 (N,)\n"
    "  dwell               float32 (N, E)\n"
    "  sequence            uint8 (N, 2 * max(kmer_context, 0) + 1): the motif bases' bytes\n"
    "  seq_to_sig_map, seq_to_sig_map_offsets  int64 values and int64 (N + 1,) offsets: chunk i's\n"
    "      map is values[offsets[i]:offsets[i + 1]] (empty where the training dict has no key)\n"
    "  sequence_with_kmer_context, sequence_with_kmer_context_offsets  uint8 bytes and int64\n"
    "      (N + 1,) offsets, likewise\n"
    "  run_id, flow_cell_id  lists of str, one per read id (index them with read_index); empty\n"
    "      when unknown, always empty for a PreloadedSignals source\n"
    "  missing     int: the read ids the source holds no signal for (every occurrence counted)\n\n"
    "out, when given, is a dict of preallocated arrays for some of the fixed-shape fields above\n"
    "(any of signal, encoding, features, position, read_index, focus_signal_pos, dwell,\n"
    "sequence that the call returns): each of the field's dtype in native byte order, with\n"
    "shape[0] >= N and the other dimensions equal, C-contiguous, aligned and writeable (a NumPy\n"
    "view of a pinned-memory tensor serves). The call writes rows 0 .. N - 1 of each and returns,\n"
    "for each such field, a view of those first N rows whose base is the caller's array; the other\n"
    "fields are allocated as without out. A batch of more chunks than an array holds raises\n"
    "ValueError before anything is written; so do arrays of another dtype or shape, not\n"
    "contiguous, read-only, sharing memory, or keys that are not such fields." +
    std::string(kReferenceAnchorDoc);

}  // namespace

const PyMethodDef extract_chunk_batch_def = {
    "extract_chunk_batch",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_chunk_batch)),
    METH_FASTCALL | METH_KEYWORDS, kBatchDoc.c_str()};

}  // namespace nerit
