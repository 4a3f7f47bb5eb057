#pragma once
// NumPy at the boundary: exact-type checks on input arrays, flat views of contiguous inputs, and
// result buffers handed to NumPy without copying (the array's base object owns the buffer).
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <orvalune/default_init_allocator.hpp>

#include "py/errors.hpp"
#include "py/ref.hpp"

namespace nerit::py {

// Result buffers that the producer overwrites completely are sized without zeroing.
using orvalune::UninitVector;

inline constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// Imports the NumPy C API (either numpy._core or numpy.core, whichever the installed NumPy has).
// Returns false with an ImportError set on failure.
bool import_numpy();

template <class T>
constexpr int npy_type() {
  if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<T, std::int8_t>) return NPY_INT8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return NPY_UINT8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return NPY_INT16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return NPY_INT64;
  else static_assert(sizeof(T) == 0, "no NumPy type for T");
}

// A NumPy array whose dtype is exactly T in native byte order and whose number of dimensions is
// exactly ndim; otherwise a TypeError conversion failure. Borrowed.
template <class T>
PyArrayObject* as_array(PyObject* o, int ndim);
PyArrayObject* as_array(PyObject* o, int type_num, int ndim);

// Flat read-only view of an array: any layout when it holds no element, otherwise it must be
// C-contiguous and aligned (nullopt when it is not).
template <class T>
std::optional<std::span<const T>> flat_view(PyArrayObject* a) {
  const npy_intp n = PyArray_SIZE(a);
  if (n == 0) return std::span<const T>{};
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) return std::nullopt;
  return std::span<const T>(static_cast<const T*>(PyArray_DATA(a)), static_cast<std::size_t>(n));
}

// Flat read-only view of an array whose elements are adjacent (C-contiguous) but that may sit at
// a misaligned address, as a view of a byte buffer at an odd offset does: aligned data is viewed
// in place, misaligned data is copied once into `aligned_copy` (the values are the same; only
// their address changes). nullopt when the elements are not adjacent.
template <class T>
std::optional<std::span<const T>> contiguous_view(PyArrayObject* a, std::vector<T>& aligned_copy) {
  const npy_intp n = PyArray_SIZE(a);
  if (n == 0) return std::span<const T>{};
  if (!PyArray_IS_C_CONTIGUOUS(a)) return std::nullopt;
  if (PyArray_ISALIGNED(a)) {
    return std::span<const T>(static_cast<const T*>(PyArray_DATA(a)), static_cast<std::size_t>(n));
  }
  aligned_copy.resize(static_cast<std::size_t>(n));
  std::memcpy(aligned_copy.data(), PyArray_DATA(a), aligned_copy.size() * sizeof(T));
  return std::span<const T>(aligned_copy);
}

// Hands a buffer to NumPy without copying: the array's base object owns the vector and frees it
// when the array is collected. `dims` gives the shape (row-major); the product must equal the
// buffer's length, else ValueError with `shape_error_prefix` and a description of the mismatch.
template <class T, class A>
Ref adopt(std::vector<T, A>&& buffer, std::initializer_list<npy_intp> dims,
          const char* shape_error_prefix = "");

// Several arrays over one owner: `owner_capsule` takes an object whose buffers the arrays will
// view and frees it when the last of them is collected; `view` makes an array over `count`
// elements at `data` (shape `dims`, checked as in adopt) whose base is the capsule. One
// allocation and one base object serve all the arrays of a result instead of one each.
// `owner` is a std::unique_ptr, of one object or of an array: the capsule frees it as it would.
template <class T>
Ref owner_capsule(std::unique_ptr<T> owner) {
  using Owned = std::unique_ptr<T>;
  Ref capsule = Ref::steal(PyCapsule_New(owner.get(), "nerit.buffer", [](PyObject* c) {
    Owned(static_cast<typename Owned::pointer>(PyCapsule_GetPointer(c, "nerit.buffer")));
  }));
  if (!capsule) throw ErrorAlreadySet{};
  owner.release();  // the capsule owns it now
  return capsule;
}

template <class T>
Ref view(const Ref& base, T* data, std::size_t count, std::initializer_list<npy_intp> dims,
         const char* shape_error_prefix = "");

// One-dimensional shorthand.
template <class T, class A>
Ref adopt(std::vector<T, A>&& buffer) {
  const auto n = static_cast<npy_intp>(buffer.size());
  return adopt(std::move(buffer), {n});
}

}  // namespace nerit::py
