// encode_signal_kmer and encode_signal_kmer_batch: the signal-level k-mer encoding of one chunk,
// or of a whole padded batch in parallel, for data loaders that build model inputs themselves.
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include <orvalune/signal/seq_encoding.hpp>

#include "entry_points.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/numpy.hpp"

namespace nerit {

namespace {

namespace sig = orvalune::signal;

// Both entry points share these parameter names, in this order, so positions and keywords mean the
// same in each.
constexpr std::array<const char*, 5> kParameters = {"sequence_ints", "seq_to_sig_map", "signal_len",
                                                    "kmer_before", "kmer_after"};

// Asks the encoder how many rows it writes for this context. A count above PTRDIFF_MAX / 4 throws
// length_error, so the count fits an npy_intp dimension before any output is sized from it.
npy_intp channels_of(std::uint64_t before, std::uint64_t after) {
  const std::size_t c = sig::signal_kmer_channels(before, after);
  if (c > static_cast<std::size_t>(PTRDIFF_MAX / 4)) throw std::length_error("too many k-mer channels");
  return static_cast<npy_intp>(c);
}

PyObject* encode_signal_kmer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    // All five parameters are required, positionally or by keyword.
    py::Arguments<5> a("encode_signal_kmer", kParameters, 5, args, nargs, kwnames);
    // Here the sequence is taken as a 1-D int8 array and the map as a 1-D int64 array; the batch
    // version takes 2-D arrays and an int32 map.
    PyArrayObject* seq_array = a.convert(0, [](PyObject* o) { return py::as_array<std::int8_t>(o, 1); });
    PyArrayObject* map_array = a.convert(1, [](PyObject* o) { return py::as_array<std::int64_t>(o, 1); });
    const auto signal_len = a.convert(2, py::to_int<std::int64_t>);
    const auto before = a.convert(3, py::to_int<std::uint64_t>);
    const auto after = a.convert(4, py::to_int<std::uint64_t>);
    // The layout is checked, and the data viewed, only once every argument is converted: an
    // integer's __index__ can run Python code that resizes an array given earlier, and the
    // layout error must not hide a conversion error of a later argument. It names no parameter.
    const auto seq = py::flat_view<std::int8_t>(seq_array);
    const auto map = py::flat_view<std::int64_t>(map_array);
    if (!seq || !map) throw py::ConversionError{PyExc_TypeError, py::kNotContiguous};
    // Only negative lengths are refused here; the batch entry point also refuses zero.
    if (signal_len < 0) throw py::ValueError("signal_len must not be negative");

    // Computed before encoding, so an oversized channel count throws before the encoder allocates
    // anything.
    const npy_intp channels = channels_of(before, after);
    std::vector<float> out = sig::encode_signal_kmer(*seq, *map, static_cast<std::uint64_t>(signal_len),
                                                     before, after);
    // The encoder's vector becomes the array's data in shape (channels, signal_len). For example,
    // kmer_before = 1 and kmer_after = 1 give 4 * 3 = 12 channels, so signal_len 100 gives a 12 x
    // 100 array.
    return py::adopt(std::move(out), {channels, static_cast<npy_intp>(signal_len)}).release();
  });
}

// Copies an array of any layout into a row-major buffer, converting each element to Out.
template <class In, class Out>
std::vector<Out> row_major_copy(PyArrayObject* a) {
  // Strides are in bytes and may be negative or zero, so each element's address is built from the
  // row and column strides rather than assumed to be packed.
  const npy_intp rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
  const npy_intp rs = PyArray_STRIDE(a, 0), cs = PyArray_STRIDE(a, 1);
  // The result is dense and row-major: element (r, c) lands at index r * cols + c.
  std::vector<Out> out(static_cast<std::size_t>(rows * cols));
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  Out* dst = out.data();
  for (npy_intp r = 0; r < rows; ++r) {
    const char* row = base + r * rs;
    for (npy_intp c = 0; c < cols; ++c) {
      In v;
      std::memcpy(&v, row + c * cs, sizeof(In));  // the input may be misaligned
      *dst++ = static_cast<Out>(v);
    }
  }
  return out;
}

// Every row is padded to the same widths, so each row's slices follow from its index alone (see
// the offsets below).
PyObject* encode_signal_kmer_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::Arguments<5> a("encode_signal_kmer_batch", kParameters, 5, args, nargs, kwnames);
    PyArrayObject* seq = a.convert(0, [](PyObject* o) { return py::as_array<std::int8_t>(o, 2); });
    PyArrayObject* map = a.convert(1, [](PyObject* o) { return py::as_array<std::int32_t>(o, 2); });
    const auto signal_len = a.convert(2, py::to_int<std::int64_t>);
    const auto before = a.convert(3, py::to_int<std::uint64_t>);
    const auto after = a.convert(4, py::to_int<std::uint64_t>);

    const npy_intp rows = PyArray_DIM(seq, 0);
    // Each sequence row needs its own map row, so the row counts must match.
    if (PyArray_DIM(map, 0) != rows) {
      throw py::ValueError(fmt::format("sequence_ints has {} rows but seq_to_sig_map has {}", rows,
                                       PyArray_DIM(map, 0)));
    }
    // Zero is reported as an internal failure and a negative length as a ValueError; both checks
    // run before any copy is made.
    if (signal_len == 0) throw py::InternalFailure("chunk_size must not be zero");
    if (signal_len < 0) throw py::ValueError("signal_len must not be negative");

    // One copy of each input: it gives a row-major layout whatever the caller's strides, and
    // widens the 32-bit map to the 64-bit positions the encoder works in.
    const npy_intp w1 = PyArray_DIM(seq, 1), w2 = PyArray_DIM(map, 1);
    std::vector<std::int8_t> seq_ints = row_major_copy<std::int8_t, std::int8_t>(seq);
    std::vector<std::int64_t> seq_to_sig = row_major_copy<std::int32_t, std::int64_t>(map);
    // There is one more offset than rows: row r spans [offsets[r], offsets[r + 1]).
    std::vector<std::uint64_t> seq_offsets(static_cast<std::size_t>(rows) + 1);
    std::vector<std::uint64_t> map_offsets(static_cast<std::size_t>(rows) + 1);
    // Row r of the sequence starts at r * W1, and the same holds for the map with W2. For example,
    // 2 rows with W1 = 5 give seq_offsets {0, 5, 10}.
    for (npy_intp r = 0; r <= rows; ++r) {
      seq_offsets[r] = static_cast<std::uint64_t>(r * w1);
      map_offsets[r] = static_cast<std::uint64_t>(r * w2);
    }

    // The channel count is computed while the interpreter lock is still held, so its length_error
    // is raised before anything is allocated.
    const npy_intp channels = channels_of(before, after);
    const auto len = static_cast<std::uint64_t>(signal_len);
    py::UninitVector<float> out;  // every piece is zero-filled by the task that encodes it
    std::expected<void, sig::EncodingError> status;
    {
      // Everything inside this block uses only C++ buffers that the copies above already filled,
      // so no Python object is touched without the lock.
      py::GilRelease release;
      // The buffer holds rows * channels * signal_len floats. For example, 2 rows with 12 channels
      // and signal_len 100 give 2400 floats; row r's slice starts at r * 12 * 100.
      out.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(channels) * len);
      sig::SignalKmerBatch batch{seq_ints, seq_offsets, seq_to_sig, map_offsets};
      status = sig::encode_signal_kmer_batch_into(batch, len, before, after,
                                                   std::span<float>(out.data(), out.size()));
    }
    // An encoding error is raised only after the lock is taken back, when the block's destructor
    // has run.
    if (!status) throw py::InternalFailure(status.error().message);
    // The output's first dimension is the row count, so slice r holds row r's encoding.
    return py::adopt(std::move(out), {rows, channels, static_cast<npy_intp>(signal_len)}).release();
  });
}

}  // namespace

// The fastcall function is cast through a plain function pointer to fit PyCFunction; METH_FASTCALL
// | METH_KEYWORDS tells Python the real signature. The "name(...)\n--\n\n" prefix of the docstring
// is the form from which Python derives __text_signature__.
const PyMethodDef encode_signal_kmer_def = {
    "encode_signal_kmer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_signal_kmer)),
    METH_FASTCALL | METH_KEYWORDS,
    "encode_signal_kmer(sequence_ints, seq_to_sig_map, signal_len, kmer_before, kmer_after)\n--\n\n"
    "Signal-level k-mer encoding of one chunk (the encoder the chunk pipeline uses).\n\n"
    "sequence_ints: contiguous 1-D int8 base codes (A 0, C 1, G 2, T 3, negative = no base),\n"
    "with kmer_before codes of context before the first mapped base; seq_to_sig_map: contiguous\n"
    "1-D int64 chunk-relative sample positions, one per base plus a closing entry.\n"
    "Returns a float32 array of shape (4 * (kmer_before + kmer_after + 1), signal_len) whose\n"
    "row 4 * i + b is 1.0 on every sample whose base has code b at k-mer position i."};

// This entry is registered the same way as encode_signal_kmer_def, with the same flags and the
// same docstring signature form.
const PyMethodDef encode_signal_kmer_batch_def = {
    "encode_signal_kmer_batch",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_signal_kmer_batch)),
    METH_FASTCALL | METH_KEYWORDS,
    "encode_signal_kmer_batch(sequence_ints, seq_to_sig_map, signal_len, kmer_before, kmer_after)\n"
    "--\n\n"
    "Batched signal-level k-mer encoding for data loaders: one call per batch, rows encoded in\n"
    "parallel with the interpreter lock released.\n\n"
    "Takes the padded rectangular arrays a loader already stores: sequence_ints, int8 of shape\n"
    "(R, W1), and seq_to_sig_map, int32 of shape (R, W2), in any memory layout. Rows are padded\n"
    "with values the encoder skips (negative base codes; map entries equal to signal_len), and a\n"
    "real row's own last map entry is signal_len, so treating every row as W1 codes and W2 - 1\n"
    "bases is exact. The map is widened to 64-bit positions internally.\n"
    "Returns a float32 array of shape (R, 4 * (kmer_before + kmer_after + 1), signal_len) whose\n"
    "slice r equals encode_signal_kmer on row r."};

}  // namespace nerit
