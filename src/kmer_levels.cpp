#include "kmer_levels.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"

namespace nerit {

namespace {

using orvalune::signal::KmerLevelTable;

struct KmerLevelsObject {
  PyObject_HEAD
  // Shared so that a call can keep the table alive independently of the Python object.
  std::shared_ptr<const KmerLevelTable> table;
};

PyTypeObject* g_type = nullptr;  // the class, created once per process

[[noreturn]] void table_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, ("argument 'table': " + msg).c_str());
  throw py::ErrorAlreadySet{};
}

// True when the dict holds exactly `items`, the same key and value objects in the same order.
// PyDict_Next runs no Python code, so this check cannot itself be changed under it.
bool holds_exactly(PyObject* dict, const std::vector<std::pair<py::Ref, py::Ref>>& items) {
  if (PyDict_Size(dict) != static_cast<Py_ssize_t>(items.size())) return false;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  for (const auto& [k, v] : items) {
    if (!PyDict_Next(dict, &pos, &key, &value) || key != k.get() || value != v.get()) return false;
  }
  return true;
}

std::shared_ptr<const KmerLevelTable> table_from_dict(PyObject* dict) {
  if (!PyDict_Check(dict)) table_error(std::string("expected dict, got ") + Py_TYPE(dict)->tp_name);
  // Converting a value can run Python code (__float__) that changes the dict, so the items are
  // taken first, with a reference each, and converted from that private copy; the dict is
  // compared with the copy afterwards and any change, even one that keeps the size, fails the
  // call instead of building a table that matches neither version of the dict.
  std::vector<std::pair<py::Ref, py::Ref>> items;
  items.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    items.emplace_back(py::Ref::borrow(key), py::Ref::borrow(value));
  }

  auto table = std::make_shared<KmerLevelTable>(items.size());
  for (const auto& [k, v] : items) {
    if (!PyUnicode_Check(k.get())) {
      table_error(std::string("expected str key, got ") + Py_TYPE(k.get())->tp_name);
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(k.get(), &len);
    if (!text) throw py::ErrorAlreadySet{};
    const double level = PyFloat_AsDouble(v.get());
    if (level == -1.0 && PyErr_Occurred()) {
      py::ConversionError e = py::take_python_error_as_conversion();
      table_error(e.message);
    }
    table->insert_or_assign(std::string(text, static_cast<std::size_t>(len)), level);
  }
  if (!holds_exactly(dict, items)) {
    PyErr_SetString(PyExc_RuntimeError,
                    PyDict_Size(dict) != static_cast<Py_ssize_t>(items.size())
                        ? "dictionary changed size during iteration"
                        : "dictionary changed during iteration");
    throw py::ErrorAlreadySet{};
  }
  return table;
}

PyObject* kmer_levels_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"table", nullptr};
    PyObject* dict = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:KmerLevels", const_cast<char**>(kwlist),
                                     &dict)) {
      return nullptr;
    }
    auto table = table_from_dict(dict);
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&reinterpret_cast<KmerLevelsObject*>(self)->table) std::shared_ptr<const KmerLevelTable>(
        std::move(table));
    return self;
  });
}

void kmer_levels_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<KmerLevelsObject*>(self)->table.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

Py_ssize_t kmer_levels_len(PyObject* self) {
  return static_cast<Py_ssize_t>(reinterpret_cast<KmerLevelsObject*>(self)->table->size());
}

const char kDoc[] =
    "KmerLevels(table)\n--\n\n"
    "Opaque handle owning a table from k-mer text to its expected signal level.\n\n"
    "Build it once per run from a dict {kmer: level} and pass it by reference as `kmer_table`\n"
    "to every chunk-extraction call. The table cannot be read back or changed after\n"
    "construction; because it is immutable, the extraction entry points borrow it directly and\n"
    "share it with their worker threads without copying or locking. len() gives the number of\n"
    "entries.";

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(kmer_levels_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(kmer_levels_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(kmer_levels_len)},
    {Py_mp_length, reinterpret_cast<void*>(kmer_levels_len)},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

PyType_Spec spec = {
    "nerit_core.KmerLevels",
    sizeof(KmerLevelsObject),
    0,
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
#else
    Py_TPFLAGS_DEFAULT,
#endif
    slots,
};

}  // namespace

PyObject* make_kmer_levels_type() {
  if (!g_type) {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!g_type) return nullptr;
  }
  Py_INCREF(g_type);
  return reinterpret_cast<PyObject*>(g_type);
}

std::shared_ptr<const KmerLevelTable> kmer_table_of(PyObject* o) {
  if (!g_type || !PyObject_TypeCheck(o, g_type)) py::throw_type_error(o, "KmerLevels");
  return reinterpret_cast<KmerLevelsObject*>(o)->table;
}

}  // namespace nerit
