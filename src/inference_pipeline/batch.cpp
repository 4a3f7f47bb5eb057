// extract_chunk_batch: the chunks of a batch as a few stacked arrays (and, for training, values
// plus offsets for the fields whose length varies), filled by the workers instead of built as
// Python objects per chunk and stacked by the caller.
//
// The workers cut every chunk straight into its row of the result (see run), so a chunk's
// values are written once, where the caller reads them.
#include <algorithm>
#include <atomic>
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

// A block over the sample pool's cap (a batch holding hundreds of MB in one field) is not
// pooled, so every such batch would take fresh pages that the kernel faults in and clears, while
// the list-returning entry points' chunks reuse the heap's memory. So the last one of each field
// freed waits here instead, for the same field of the next batch of about its size (up to a
// quarter smaller), and is given back when that field's next big block is of another size.
// Atomic slots, not a lock: nothing is held across a fork.
struct SpareBlock {
  void* data;
  std::size_t bytes;
};
std::atomic<SpareBlock*> spare_blocks[kFieldCount] = {};

// Field f's spare block when it fits `n` bytes (its size is then in `bytes`), else null.
void* take_spare(Field f, std::size_t n, std::size_t& bytes) {
  const std::unique_ptr<SpareBlock> spare(spare_blocks[f].exchange(nullptr));
  if (!spare) return nullptr;
  if (spare->bytes >= n && spare->bytes - n <= spare->bytes / 4) {
    bytes = spare->bytes;
    return spare->data;
  }
  orvalune::pod5::release_sample_block(spare->data, spare->bytes);
  return nullptr;
}

void keep_spare(Field f, void* data, std::size_t bytes) {
  SpareBlock* node = new (std::nothrow) SpareBlock{data, bytes};
  if (!node) {
    orvalune::pod5::release_sample_block(data, bytes);
    return;
  }
  if (const std::unique_ptr<SpareBlock> old{spare_blocks[f].exchange(node)}) {
    orvalune::pod5::release_sample_block(old->data, old->bytes);
  }
}

// A result buffer from the sample pool: a loader drops each batch's arrays and asks for the next
// batch's of about the same sizes, which then reuse those pages instead of faulting in fresh ones.
struct PooledBlock {
  void* data = nullptr;
  std::size_t bytes = 0;  // as allocated, which may be more than asked for
  Field field;
  PooledBlock(Field f, std::size_t n) : bytes(n), field(f) {
    if (n < orvalune::pod5::kSamplePoolMinBytes) data = ::operator new(n);
    else if (n > orvalune::pod5::sample_pool_cap()) data = take_spare(f, n, bytes);
    if (!data) data = orvalune::pod5::acquire_sample_block(n);
  }
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;
  ~PooledBlock() {
    if (bytes < orvalune::pod5::kSamplePoolMinBytes) ::operator delete(data);
    else if (bytes > orvalune::pod5::sample_pool_cap()) keep_spare(field, data, bytes);
    else orvalune::pod5::release_sample_block(data, bytes);
  }
};

// Where each field's rows go: an array of the caller's (checked, rows counted from its start)
// or, when none was given, a buffer allocated at its final size once the chunks are counted.
struct Destination {
  py::Ref caller;  // the caller's array, held for the call
  std::size_t capacity = 0;
  std::unique_ptr<PooledBlock> owned;  // the result buffer without a caller array, else scratch
  std::byte* data = nullptr;           // the result's rows
  std::byte* cut = nullptr;            // where the workers cut: data, or the scratch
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

[[noreturn]] void inconsistent(const char* what) {
  throw py::InternalFailure(fmt::format("a chunk's {} does not have the configured size", what));
}

// The rows the chunk cutter writes against the result's row shapes. Both come from the same
// configuration, so a mismatch is a defect, caught before anything is cut.
void check_shape(const sig::PipelineConfig& config, const Geometry& g) {
  const sig::ChunkShape shape = sig::chunk_shape(config.inference_spec);
  if (shape.signal != g.row_elements(Signal) || (g.training && g.channels > 2)) inconsistent("signal");
  if (shape.encoding != g.row_elements(Encoding)) inconsistent("encoding");
  if (shape.features != (g.present[Features] ? g.row_elements(Features) : 0)) inconsistent("features");
  if (shape.feature_width != g.feature_width) inconsistent("dwell");
}

void allocate(Destination& d, Field f, std::size_t rows, const Geometry& g) {
  const std::size_t bytes = saturating_mul(saturating_mul(rows, g.row_elements(f)), kFields[f].item_size);
  if (bytes > static_cast<std::size_t>(std::numeric_limits<npy_intp>::max())) throw std::bad_alloc();
  d.owned = std::make_unique<PooledBlock>(f, bytes);  // every byte is written by the cut
  d.cut = static_cast<std::byte*>(d.owned->data);
  if (!d.caller) d.data = d.cut;
}

template <class T>
T* row_of(std::byte* data, std::size_t elements, std::size_t row) {
  return reinterpret_cast<T*>(data) + elements * row;
}

// What a worker leaves of read r besides its rows: how many it wrote and, for training, the
// fields whose length varies.
struct InferenceTail {
  std::size_t count = 0;
};

struct TrainingTail {
  std::size_t count = 0;
  std::vector<std::int64_t> map, map_lengths;
  std::string text;
  std::vector<std::int64_t> text_lengths;
};

// The fields of training chunks whose length varies: every chunk's values one after another,
// chunk i's at [offsets[i], offsets[i + 1]).
struct Ragged {
  std::vector<std::int64_t> map_offsets, text_offsets;
  std::vector<std::int64_t> map_values;
  std::vector<std::uint8_t> text_values;
};

template <class Tail>
void lay_out_ragged(std::vector<Tail>& tails, const std::vector<std::size_t>& first_row, Ragged& ragged) {
  const std::size_t n = first_row.back();
  ragged.map_offsets.assign(n + 1, 0);
  ragged.text_offsets.assign(n + 1, 0);
  std::size_t row = 0;
  for (const Tail& t : tails) {
    for (std::size_t i = 0; i < t.count; ++i, ++row) {
      ragged.map_offsets[row + 1] = ragged.map_offsets[row] + t.map_lengths[i];
      ragged.text_offsets[row + 1] = ragged.text_offsets[row] + t.text_lengths[i];
    }
  }
  ragged.map_values.resize(static_cast<std::size_t>(ragged.map_offsets.back()));
  ragged.text_values.resize(static_cast<std::size_t>(ragged.text_offsets.back()));
  orvalune::parallel_for(tails.size(), [&](std::size_t r) {
    Tail& t = tails[r];
    const std::size_t row = first_row[r];
    std::copy(t.map.begin(), t.map.end(), ragged.map_values.begin() + ragged.map_offsets[row]);
    std::copy(t.text.begin(), t.text.end(), ragged.text_values.begin() + ragged.text_offsets[row]);
    t = Tail{};  // freed on the worker, back to the allocator it came from
  });
}

// Moves every read's rows from where they were cut (read r's from reserved[r]) to their final
// place (from first_row[r]); nothing moves when every read used its whole reservation. Rows only
// move towards the start, so reads moved in order never overwrite rows still to be moved, and a
// run of reads whose destinations all end before the run's first source can move at once: the
// reads of such a run move in parallel, runs one after another. A field cut into scratch (the
// caller's array was smaller than the reservation) is copied into the caller's array instead,
// every read in parallel, and the scratch freed.
void close_gaps(Destination (&dest)[kFieldCount], const Geometry& g, const std::vector<std::size_t>& reserved,
                const std::vector<std::size_t>& first_row) {
  const std::size_t reads = first_row.size() - 1;
  std::size_t row_bytes[kFieldCount] = {};
  bool in_place[kFieldCount] = {};
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    if (!g.present[f]) continue;
    row_bytes[f] = g.row_elements(static_cast<Field>(f)) * kFields[f].item_size;
    in_place[f] = dest[f].cut == dest[f].data;
  }
  const auto move = [&](std::size_t r, bool scratch) {
    const std::size_t rows = first_row[r + 1] - first_row[r];
    if (rows == 0 || (!scratch && first_row[r] == reserved[r])) return;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (!g.present[f] || in_place[f] == scratch) continue;
      Destination& d = dest[f];
      std::memmove(d.data + first_row[r] * row_bytes[f], d.cut + reserved[r] * row_bytes[f], rows * row_bytes[f]);
    }
  };
  orvalune::parallel_for(reads, [&](std::size_t r) { move(r, true); });
  for (Destination& d : dest) {
    if (d.cut != d.data) d.owned.reset();
  }

  std::size_t r = 0;
  while (r < reads && first_row[r] == reserved[r]) ++r;  // the reads before the first gap stay
  while (r < reads) {
    std::size_t end = r + 1;
    while (end < reads && first_row[end + 1] <= reserved[r]) ++end;
    orvalune::parallel_for(end - r, [&](std::size_t i) { move(r + i, false); });
    r = end;
  }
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
    base = py::owner_capsule(std::move(d.owned));  // the reservation's rows past `rows` ride along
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

// How the arrays are filled: each read reserves one row per motif position (it cannot have more
// chunks), the reservations are laid end to end, and the workers cut every read's chunks straight
// into its reserved rows. Once the reads are counted, the rows of reads that kept fewer chunks
// than they reserved are moved up to close the gaps (nothing moves when there are none, the
// usual case). A caller's array smaller than the whole reservation would let a batch that turns
// out too big for it overwrite rows before it is refused, so that field is cut into scratch and
// copied once the batch is known to fit.
template <bool training>
PyObject* run(const BatchArgs& b, const PreparedBatch& batch, const Geometry& g,
              Destination (&dest)[kFieldCount]) {
  using Tail = std::conditional_t<training, TrainingTail, InferenceTail>;
  const ExtractionArgs& a = b.extraction;
  const std::size_t reads = a.read_ids.size();

  std::vector<std::size_t> reserved(reads + 1, 0);
  for (std::size_t r = 0; r < reads; ++r) {
    if (__builtin_add_overflow(reserved[r], a.motif_positions[r].size(), &reserved[r + 1])) throw std::bad_alloc();
  }
  const std::size_t bound = reserved.back();
  std::size_t fits = kSaturated;
  for (const Destination& d : dest) {
    if (d.caller) fits = std::min(fits, d.capacity);
  }
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    if (!g.present[f]) continue;
    if (dest[f].caller && bound <= fits) dest[f].cut = dest[f].data;
    else allocate(dest[f], static_cast<Field>(f), bound, g);
  }

  const auto cut_read = [&](const sig::ProcessedRead& read, const sig::ReadRows& rows, std::size_t r) {
    const std::size_t row = reserved[r];
    Tail tail;
    if constexpr (training) {
      const sig::TrainingRows out{
          row_of<float>(dest[Signal].cut, g.row_elements(Signal), row),
          row_of<float>(dest[Encoding].cut, g.row_elements(Encoding), row),
          row_of<float>(dest[Features].cut, g.row_elements(Features), row),
          row_of<float>(dest[Dwell].cut, g.feature_width, row),
          row_of<std::int64_t>(dest[Position].cut, 1, row),
          row_of<std::int64_t>(dest[FocusSignalPos].cut, 1, row),
          row_of<std::uint8_t>(dest[Sequence].cut, g.sequence_len, row),
          &tail.map, &tail.map_lengths, &tail.text, &tail.text_lengths};
      tail.count = sig::training_chunks_into(read, rows, batch.config, a.motif_positions[r], batch.base_context, out);
    } else {
      const sig::InferenceRows out{row_of<float>(dest[Signal].cut, g.row_elements(Signal), row),
                                   row_of<float>(dest[Encoding].cut, g.row_elements(Encoding), row),
                                   row_of<float>(dest[Features].cut, g.row_elements(Features), row),
                                   row_of<std::int64_t>(dest[Position].cut, 1, row)};
      tail.count = sig::inference_chunks_into(read, rows, batch.config.inference_spec, a.motif_positions[r],
                                              batch.base_context, out);
    }
    std::fill_n(row_of<std::int32_t>(dest[ReadIndex].cut, 1, row), tail.count, static_cast<std::int32_t>(r));
    return tail;
  };

  std::vector<Tail> tails;
  std::vector<std::size_t> first_row(reads + 1, 0);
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
      tails = process_batch<Tail>(a, batch, samples_of, cut_read);
    } else if constexpr (training) {
      // Training needs each read's run labels, which come with the gathered records.
      auto records = orvalune::pod5::read_signals_by_ids(a.pod5_path, a.read_ids);
      if (records) {
        TrainingSignals signals(a, std::move(*records));
        n_missing = signals.n_missing;
        tails = process_batch<Tail>(a, batch, [&](const std::string& id) { return signals.find(id); }, cut_read);
        labels = std::move(signals.labels);
      } else {
        io_error = std::move(records.error());
      }
    } else {
      auto per_read = process_from_source<Tail>(a, batch, cut_read);
      if (per_read) tails = std::move(*per_read);
      else io_error = std::move(per_read.error());
    }

    if (!io_error) {
      for (std::size_t r = 0; r < reads; ++r) first_row[r + 1] = first_row[r] + tails[r].count;
      const std::size_t count = first_row.back();
      for (std::size_t f = 0; f < kFieldCount && !too_small; ++f) {
        if (dest[f].caller && dest[f].capacity < count) {
          too_small = fmt::format("out[\"{}\"] holds {} chunks, the batch has {}", kFields[f].name,
                                  dest[f].capacity, count);
        }
      }
      if (!too_small) {
        close_gaps(dest, g, reserved, first_row);
        if constexpr (training) lay_out_ragged(tails, first_row, ragged);
      }
    }
  }
  if (io_error) throw py::IoError(*io_error);
  if (too_small) throw py::ValueError(*too_small);
  const std::size_t count = first_row.back();

  py::Ref result = py::Ref::steal(PyDict_New());
  if (!result) return nullptr;
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    if (g.present[f]) {
      set(result.get(), kFields[f].name, result_array(dest[f], kFields[f], g, static_cast<Field>(f), count));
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
  set(result.get(), "count", py::Ref::steal(PyLong_FromSize_t(count)));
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
    check_shape(batch.config, g);
    return b.training ? run<true>(b, batch, g, dest) : run<false>(b, batch, g, dest);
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
    "fields are allocated as without out. Chunks are cut in place when every array holds one row\n"
    "per motif position of the batch (R = the sum of len(motif_positions[r])); rows N .. R - 1 may\n"
    "then be overwritten, rows from R on never are. Smaller arrays cost one more copy. A batch of\n"
    "more chunks than an array holds raises ValueError before anything is written; so do arrays\n"
    "of another dtype or shape, not contiguous, read-only, sharing memory, or keys that are not\n"
    "such fields." +
    std::string(kReferenceAnchorDoc);

}  // namespace

const PyMethodDef extract_chunk_batch_def = {
    "extract_chunk_batch",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_chunk_batch)),
    METH_FASTCALL | METH_KEYWORDS, kBatchDoc.c_str()};

}  // namespace nerit
