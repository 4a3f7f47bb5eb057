// Direct access to bulk POD5 signal reading: a dict of NumPy arrays, or an opaque handle that
// keeps the samples in native memory for a later extraction call.
#include "pod5_io.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include <orvalune/pod5/bulk.hpp>

#include "entry_points.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/numpy.hpp"

namespace nerit {

namespace {

// __reduce__ and _from_pickle copy the int16 memory byte for byte with no conversion, so the
// pickled layout matches the documented little-endian form only on a little-endian host.
static_assert(std::endian::native == std::endian::little);  // the pickled samples' byte order

// The Python object layout. tp_alloc runs no C++ constructor, so `map` is built by placement new
// in wrap_preloaded and destroyed explicitly in preloaded_dealloc.
struct PreloadedObject {
  PyObject_HEAD
  std::unique_ptr<const SignalMap> map;
};

// Set once by make_preloaded_signals_type and kept for the process. While it is null,
// is_preloaded_signals is false for every object.
PyTypeObject* g_type = nullptr;

struct PathAndIds {
  std::string path;
  std::vector<std::string> ids;
};

// Both parameters are required. A conversion TypeError comes back prefixed with the parameter
// name, e.g. "argument 'read_ids': expected a sequence of str, got int".
PathAndIds convert_args(const char* function, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  py::Arguments<2> a(function, {"pod5_path", "read_ids"}, 2, args, nargs, kwnames);
  // A braced list evaluates its elements left to right, so a bad pod5_path is reported before
  // read_ids is looked at.
  return {a.convert(0, py::to_path), a.convert(1, py::to_text_list)};
}

// A new PreloadedSignals owning `map`.
PyObject* wrap_preloaded(std::unique_ptr<const SignalMap> map) {
  // Reads g_type without a null check: this is reached only after the module's exec step has
  // created the class.
  PyObject* self = g_type->tp_alloc(g_type, 0);
  if (!self) return nullptr;
  // Constructs the unique_ptr in the raw object memory; plain assignment would destroy a pointer
  // that was never built.
  new (&reinterpret_cast<PreloadedObject*>(self)->map) std::unique_ptr<const SignalMap>(std::move(map));
  return self;
}

PyObject* read_pod5_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    const PathAndIds in = convert_args("read_pod5_batch", args, nargs, kwnames);
    // The lock is released here, so the lambda touches only the C++ strings already copied into
    // `in` and never a Python object.
    auto result = py::without_gil([&] { return orvalune::pod5::read_signals_by_ids(in.path, in.ids); });
    // A failed read becomes OSError, as the docstring states; the result is then neither partial
    // nor cached.
    if (!result) throw py::IoError(result.error());

    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (auto& rec : *result) {
      py::Ref key = py::Ref::steal(PyUnicode_FromStringAndSize(
          rec.read_id.data(), static_cast<Py_ssize_t>(rec.read_id.size())));
      if (!key) return nullptr;
      py::Ref samples = py::adopt(std::move(rec.signal));
      py::Ref offset = py::Ref::steal(PyFloat_FromDouble(rec.calibration_offset));
      py::Ref scale = py::Ref::steal(PyFloat_FromDouble(rec.calibration_scale));
      py::Ref value = py::Ref::steal(PyTuple_New(3));
      // On any early return the Refs already made release their objects, so no half-built tuple
      // leaks.
      if (!offset || !scale || !value) return nullptr;
      // PyTuple_SET_ITEM steals a reference, so release() hands each one over without an extra
      // incref.
      PyTuple_SET_ITEM(value.get(), 0, samples.release());
      PyTuple_SET_ITEM(value.get(), 1, offset.release());
      PyTuple_SET_ITEM(value.get(), 2, scale.release());
      py::untrack_plain_tuple(value.get());
      // A repeated identifier replaces the earlier value (and releases its array).
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    // With no matching reads the caller gets an empty dict, not an error.
    return dict.release();
  });
}

PyObject* preload_pod5_signals(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    const PathAndIds in = convert_args("preload_pod5_signals", args, nargs, kwnames);
    auto result =
        py::without_gil([&] { return orvalune::pod5::read_signal_map_by_ids(in.path, in.ids); });
    if (!result) throw py::IoError(result.error());

    // The map is moved, not copied, into the handle, which then owns it for its whole life.
    return wrap_preloaded(std::make_unique<const SignalMap>(std::move(*result)));
  });
}

// The type is read before tp_free because the object's memory is gone afterwards. The final DECREF
// balances the type reference that instances of a heap type hold.
void preloaded_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PreloadedObject*>(self)->map.~unique_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

Py_ssize_t preloaded_len(PyObject* self) {
  // An instance always holds a map (wrap_preloaded sets it), so the dereference needs no check.
  return static_cast<Py_ssize_t>(reinterpret_cast<PreloadedObject*>(self)->map->size());
}

// Pickling copies the samples once: (PreloadedSignals._from_pickle, ({read_id: bytes},)), each
// read's samples as the bytes of little-endian int16 values. The handle holds plain data (no open
// file, no mapping), so a dataset or a queue item that holds one can go to a worker process
// however it was started, and that copy is what crossing a process boundary costs anyway.
PyObject* preloaded_reduce(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    py::Ref state = py::Ref::steal(PyDict_New());
    if (!state) return nullptr;
    for (const auto& [id, samples] : preloaded_map(self)) {
      py::Ref key = py::Ref::steal(
          PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "strict"));
      if (!key) return nullptr;
      // Each sample is two bytes: a read of 1000 samples becomes 2000 bytes.
      py::Ref bytes = py::Ref::steal(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(samples.data()),
                                    static_cast<Py_ssize_t>(samples.size() * sizeof(std::int16_t))));
      if (!bytes || PyDict_SetItem(state.get(), key.get(), bytes.get()) < 0) return nullptr;
    }
    py::Ref rebuild = py::Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_pickle"));
    if (!rebuild) return nullptr;
    // "(O(O))" builds (rebuild, (state,)) and takes its own references, so the Refs can release
    // theirs.
    return Py_BuildValue("(O(O))", rebuild.get(), state.get());
  });
}

// The inverse of __reduce__. A pickle is untrusted input like any other: every key must be text
// and every value bytes of whole samples. Nothing in the loop runs Python code, so the dict
// cannot change while it is read.
PyObject* preloaded_from_pickle(PyObject*, PyObject* state) {
  return py::guarded([&]() -> PyObject* {
    if (!PyDict_Check(state)) py::throw_type_error(state, "dict");
    auto map = std::make_unique<SignalMap>();
    // Reserving the dict's size up front spares rehashing while the entries are inserted.
    map->reserve(static_cast<std::size_t>(PyDict_Size(state)));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next yields borrowed references, which stay valid because the dict is not changed
    // during the loop.
    while (PyDict_Next(state, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) py::throw_type_error(key, "str read id");
      if (!PyBytes_Check(value)) py::throw_type_error(value, "bytes of int16 samples");
      const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(value));
      // A 7-byte value is rejected; 6 bytes give 3 samples.
      if (size % sizeof(std::int16_t) != 0) {
        throw py::ValueError("the samples of a read must be a whole number of int16 values");
      }
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &len);
      // Fails, for example, on a str holding a lone surrogate; the Python error is already set.
      if (!text) throw py::ErrorAlreadySet{};
      orvalune::pod5::Samples samples(size / sizeof(std::int16_t));
      // Skipped for an empty value because the data pointer of an empty vector may be null, and
      // memcpy needs valid pointers even for a zero size.
      if (size != 0) std::memcpy(samples.data(), PyBytes_AS_STRING(value), size);
      map->insert_or_assign(std::string(text, static_cast<std::size_t>(len)), std::move(samples));
    }
    // unique_ptr<SignalMap> converts to unique_ptr<const SignalMap>, freezing the map from here
    // on.
    return wrap_preloaded(std::move(map));
  });
}

// _from_pickle is a class method so that __reduce__ can fetch it from the type as a callable for
// unpickling.
PyMethodDef methods[] = {
    {"__reduce__", preloaded_reduce, METH_NOARGS,
     "Pickle support: the samples of every read, copied once, keyed by read id."},
    {"_from_pickle", preloaded_from_pickle, METH_O | METH_CLASS,
     "Rebuilds a handle from the state that __reduce__ gives."},
    {nullptr, nullptr, 0, nullptr},
};

const char kDoc[] =
    "Opaque handle holding raw 16-bit signals keyed by read identifier.\n\n"
    "Created by preload_pod5_signals and consumed by extract_chunks_from_preloaded. The samples\n"
    "stay in native memory: no NumPy conversion and no calibration. The handle is immutable\n"
    "and can be passed to any number of extraction calls; len() gives the number of reads.\n"
    "It pickles, copying its samples once, so it can be sent to another process.";

// Both length slots point at the same function, so len() works whichever protocol the interpreter
// tries.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(preloaded_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(preloaded_len)},
    {Py_mp_length, reinterpret_cast<void*>(preloaded_len)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// The flags are added only where the running Python's headers define them; older versions get the
// equivalent through tp_new below.
PyType_Spec spec = {
    "nerit_core.PreloadedSignals",
    sizeof(PreloadedObject),
    0,
    Py_TPFLAGS_DEFAULT
#ifdef Py_TPFLAGS_IMMUTABLETYPE
        | Py_TPFLAGS_IMMUTABLETYPE
#endif
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
        | Py_TPFLAGS_DISALLOW_INSTANTIATION
#endif
    ,
    slots,
};

}  // namespace

// Each call returns a new reference; only the first one creates the class, and g_type keeps that
// creation reference.
PyObject* make_preloaded_signals_type() {
  if (!g_type) {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!g_type) return nullptr;
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    // Without the flag, a null tp_new makes PreloadedSignals() raise a TypeError when called from
    // Python.
    g_type->tp_new = nullptr;  // instances come only from preload_pod5_signals
#endif
  }
  Py_INCREF(g_type);
  return reinterpret_cast<PyObject*>(g_type);
}

bool is_preloaded_signals(PyObject* o) { return g_type && PyObject_TypeCheck(o, g_type); }

// No type check here: callers must have passed `o` through is_preloaded_signals first.
const SignalMap& preloaded_map(PyObject* o) { return *reinterpret_cast<PreloadedObject*>(o)->map; }

// Fast-call functions do not have the PyCFunction signature; the cast goes through a plain
// function pointer type, and CPython calls the function with the signature the flags name.
const PyMethodDef read_pod5_batch_def = {
    "read_pod5_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_pod5_batch)),
    METH_FASTCALL | METH_KEYWORDS,
    "read_pod5_batch(pod5_path, read_ids)\n--\n\n"
    "Read the raw DAC signals of a batch of reads from a POD5 file or a directory of them.\n\n"
    "Read identifiers (any standard UUID text form) are resolved against the shared, indexed\n"
    "dataset of the source, and all signals are extracted in one pass grouped by record batch,\n"
    "with the interpreter lock released for the whole call so that several Python threads can\n"
    "read at once. Returns a dict {read_id: (signal, calibration_offset, calibration_scale)}\n"
    "with canonical lower-case read ids, int16 sample arrays and float calibration values;\n"
    "picoamperes = (signal + offset) * scale. Reads the source does not hold are left out.\n"
    "Raises OSError when the source cannot be read."};

const PyMethodDef preload_pod5_signals_def = {
    "preload_pod5_signals",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(preload_pod5_signals)),
    METH_FASTCALL | METH_KEYWORDS,
    "preload_pod5_signals(pod5_path, read_ids)\n--\n\n"
    "Read the raw signals of a batch of reads ahead of time into an opaque PreloadedSignals\n"
    "handle.\n\n"
    "The reading is that of read_pod5_batch, with the interpreter lock released during the I/O,\n"
    "so a background thread can prefetch the next batch while the main thread works. Pass the\n"
    "handle to extract_chunks_from_preloaded, which then does no I/O. Raises OSError when the\n"
    "source cannot be read."};

}  // namespace nerit
