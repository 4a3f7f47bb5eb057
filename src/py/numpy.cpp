/*
 * Checks that Python objects are NumPy arrays of an exact dtype, native byte order and number of
 * dimensions, and hands native buffers to NumPy without copying them. Defining NERIT_IMPORT_ARRAY
 * before the header makes this file the one that owns the shared NumPy API table, so import_numpy
 * must succeed before any other NumPy call. adopt moves a vector into a capsule, and view then
 * checks the shape, builds an array over the data and makes the capsule its base. The explicit
 * instantiations supply the element types the header's templates are used with.
 */
#define NERIT_IMPORT_ARRAY
#include "py/numpy.hpp"

#include <fmt/format.h>

#include <orvalune/pod5/samples.hpp>

namespace nerit::py {

namespace {

// Used only in error messages; any type number not listed here prints as "?".
const char* type_name(int type_num) {
  switch (type_num) {
    case NPY_FLOAT32: return "float32";
    case NPY_FLOAT64: return "float64";
    case NPY_INT8: return "int8";
    case NPY_UINT8: return "uint8";
    case NPY_INT16: return "int16";
    case NPY_INT32: return "int32";
    case NPY_INT64: return "int64";
    default: return "?";
  }
}

int import_numpy_impl() {
  // On failure this macro returns -1 from the enclosing function with ImportError set, which is
  // why it sits in a helper that returns int.
  import_array1(-1);
  return 0;
}

}  // namespace

bool import_numpy() { return import_numpy_impl() == 0; }

PyArrayObject* as_array(PyObject* o, int type_num, int ndim) {
  if (PyArray_Check(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_TYPE(a) == type_num && PyArray_ISNOTSWAPPED(a) && PyArray_NDIM(a) == ndim) return a;
    std::string dtype = "?";
    // If the dtype's text cannot be obtained, the message keeps "?", and the pending error is
    // cleared so that only the ConversionError reports the failure.
    if (Ref s = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))))) {
      if (const char* t = PyUnicode_AsUTF8(s.get())) dtype = t;
    }
    PyErr_Clear();
    throw ConversionError{
        PyExc_TypeError,
        fmt::format("expected a {}-dimensional numpy.ndarray of dtype {}, got a {}-dimensional "
                    "array of dtype {}{}",
                    ndim, type_name(type_num), PyArray_NDIM(a), dtype,
                    PyArray_ISNOTSWAPPED(a) ? "" : " (non-native byte order)")};
  }
  // Anything that is not an ndarray, a list of numbers included, is refused rather than converted.
  throw ConversionError{PyExc_TypeError,
                        fmt::format("expected a {}-dimensional numpy.ndarray of dtype {}, got {}",
                                    ndim, type_name(type_num), Py_TYPE(o)->tp_name)};
}

template <class T>
PyArrayObject* as_array(PyObject* o, int ndim) {
  return as_array(o, npy_type<T>(), ndim);
}

namespace {

void check_shape(std::size_t size, std::initializer_list<npy_intp> dims, const char* shape_error_prefix) {
  // Example: size 12 with dims {3, 4} passes; size 12 with dims {5} fails with "cannot reshape
  // array of size 12 into shape (5,)", because a single dimension gets a trailing comma as a
  // Python tuple does.
  npy_intp count = 1;
  for (npy_intp d : dims) count *= d;
  if (count != static_cast<npy_intp>(size)) {
    std::string shape;
    for (npy_intp d : dims) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
    throw ValueError(fmt::format("{}cannot reshape array of size {} into shape ({}{})",
                                 shape_error_prefix, size, shape, dims.size() == 1 ? "," : ""));
  }
}

}  // namespace

template <class T>
Ref view(const Ref& base, T* data, std::size_t count, std::initializer_list<npy_intp> dims,
         const char* shape_error_prefix) {
  check_shape(count, dims, shape_error_prefix);
  // The new array does not own `data`; whatever `base` holds must keep it alive.
  Ref array = Ref::steal(PyArray_SimpleNewFromData(static_cast<int>(dims.size()),
                                                   const_cast<npy_intp*>(dims.begin()),
                                                   npy_type<T>(), data));
  if (!array) throw ErrorAlreadySet{};
  // SetBaseObject steals a reference, also on failure.
  Py_INCREF(base.get());
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), base.get()) < 0) {
    throw ErrorAlreadySet{};
  }
  return array;
}

template <class T, class A>
Ref adopt(std::vector<T, A>&& buffer, std::initializer_list<npy_intp> dims,
          const char* shape_error_prefix) {
  // The vector moves to the heap so that its data pointer stays fixed while the capsule owns it;
  // `vec` stays valid after `owned` is moved, because the capsule now holds the object.
  auto owned = std::make_unique<std::vector<T, A>>(std::move(buffer));
  auto& vec = *owned;
  const Ref capsule = owner_capsule(std::move(owned));
  // The local capsule reference is dropped on return, leaving the array's base as its only owner.
  return view(capsule, vec.data(), vec.size(), dims, shape_error_prefix);
}

#define NERIT_INSTANTIATE(T)                                                                 \
  template PyArrayObject* as_array<T>(PyObject*, int);                                       \
  template Ref adopt<T>(std::vector<T>&&, std::initializer_list<npy_intp>, const char*);   \
  template Ref adopt<T>(UninitVector<T>&&, std::initializer_list<npy_intp>, const char*);  \
  template Ref view<T>(const Ref&, T*, std::size_t, std::initializer_list<npy_intp>, const char*);
NERIT_INSTANTIATE(float)
NERIT_INSTANTIATE(std::int8_t)
NERIT_INSTANTIATE(std::uint8_t)
NERIT_INSTANTIATE(std::int16_t)
NERIT_INSTANTIATE(std::int32_t)
NERIT_INSTANTIATE(std::int64_t)
#undef NERIT_INSTANTIATE
// Read samples, whose buffers go back to the sample pool when NumPy drops the array.
template Ref adopt<std::int16_t>(orvalune::pod5::Samples&&, std::initializer_list<npy_intp>, const char*);

}  // namespace nerit::py
