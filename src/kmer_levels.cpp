#include "kmer_levels.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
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

static_assert(std::endian::native == std::endian::little);  // the pickled buffers' byte order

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

// A new KmerLevels owning `table`.
PyObject* wrap(std::shared_ptr<const KmerLevelTable> table) {
  PyObject* self = g_type->tp_alloc(g_type, 0);
  if (!self) return nullptr;
  new (&reinterpret_cast<KmerLevelsObject*>(self)->table) std::shared_ptr<const KmerLevelTable>(
      std::move(table));
  return self;
}

// Pickling (and copy.copy), so that a dataset holding a table can go to worker processes however
// they are started: (KmerLevels._from_pickle, ((texts, lengths, levels),)), three bytes objects
// with the k-mer texts end to end as UTF-8, their byte lengths as uint32 and the levels as
// doubles (bit for bit), both little-endian. Three buffers instead of a dict of str and float:
// a 9-mer table has 262,144 entries, and DataLoader pickles its dataset for every worker of
// every epoch on the main process.
PyObject* kmer_levels_reduce(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    const KmerLevelTable& table = *reinterpret_cast<KmerLevelsObject*>(self)->table;
    std::string texts;
    std::vector<std::uint32_t> lengths;
    std::vector<double> levels;
    lengths.reserve(table.size());
    levels.reserve(table.size());
    table.for_each([&](std::string_view kmer, double level) {
      if (kmer.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw py::ValueError("a k-mer of 4 GiB or more cannot be pickled");
      }
      texts.append(kmer);
      lengths.push_back(static_cast<std::uint32_t>(kmer.size()));
      levels.push_back(level);
    });
    const auto bytes = [](const void* data, std::size_t size) {
      return py::Ref::steal(PyBytes_FromStringAndSize(static_cast<const char*>(data),
                                                      static_cast<Py_ssize_t>(size)));
    };
    py::Ref t = bytes(texts.data(), texts.size());
    py::Ref n = bytes(lengths.data(), lengths.size() * sizeof(std::uint32_t));
    py::Ref l = bytes(levels.data(), levels.size() * sizeof(double));
    if (!t || !n || !l) return nullptr;
    py::Ref rebuild = py::Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(g_type), "_from_pickle"));
    if (!rebuild) return nullptr;
    return Py_BuildValue("(O((OOO)))", rebuild.get(), t.get(), n.get(), l.get());
  });
}

// The inverse of __reduce__. A pickle is untrusted input like any other: the three buffers must
// agree in size, and every k-mer must be whole UTF-8 text, as one that came from a str is.
PyObject* kmer_levels_from_pickle(PyObject*, PyObject* state) {
  return py::guarded([&]() -> PyObject* {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 3) {
      py::throw_type_error(state, "a (texts, lengths, levels) tuple");
    }
    std::string_view parts[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
      PyObject* item = PyTuple_GET_ITEM(state, i);
      if (!PyBytes_Check(item)) py::throw_type_error(item, "bytes");
      parts[i] = {PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item))};
    }
    const auto [texts, length_bytes, level_bytes] = parts;
    const std::size_t n = length_bytes.size() / sizeof(std::uint32_t);
    if (length_bytes.size() % sizeof(std::uint32_t) != 0 || level_bytes.size() != n * sizeof(double)) {
      throw py::ValueError("k-mer lengths and levels of different counts");
    }
    std::vector<std::uint32_t> lengths(n);
    std::vector<double> levels(n);
    if (n != 0) {
      std::memcpy(lengths.data(), length_bytes.data(), length_bytes.size());
      std::memcpy(levels.data(), level_bytes.data(), level_bytes.size());
    }
    std::uint64_t total = 0;
    for (const std::uint32_t len : lengths) total += len;
    if (total != texts.size()) throw py::ValueError("k-mer lengths do not add up to their text");
    // Valid UTF-8 as a whole, and no k-mer starts inside a character: each is valid on its own.
    py::Ref decoded = py::Ref::steal(
        PyUnicode_DecodeUTF8(texts.data(), static_cast<Py_ssize_t>(texts.size()), "strict"));
    if (!decoded) throw py::ErrorAlreadySet{};
    auto table = std::make_shared<KmerLevelTable>(n);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (at < texts.size() && (static_cast<unsigned char>(texts[at]) & 0xC0) == 0x80) {
        throw py::ValueError("a k-mer starts inside a UTF-8 character");
      }
      table->insert_or_assign(std::string(texts.substr(at, lengths[i])), levels[i]);
      at += lengths[i];
    }
    return wrap(std::move(table));
  });
}

PyMethodDef methods[] = {
    {"__reduce__", kmer_levels_reduce, METH_NOARGS,
     "Pickle support: the k-mer texts, their lengths and their levels, as bytes."},
    {"_from_pickle", kmer_levels_from_pickle, METH_O | METH_CLASS,
     "Rebuilds a table from the state that __reduce__ gives."},
    {nullptr, nullptr, 0, nullptr},
};

const char kDoc[] =
    "KmerLevels(table)\n--\n\n"
    "Opaque handle owning a table from k-mer text to its expected signal level.\n\n"
    "Build it once per run from a dict {kmer: level} and pass it by reference as `kmer_table`\n"
    "to every chunk-extraction call. The table cannot be changed after construction; because\n"
    "it is immutable, the extraction entry points borrow it directly and share it with their\n"
    "worker threads without copying or locking. len() gives the number of entries. It pickles,\n"
    "so a dataset holding one can go to worker processes started by fork, forkserver or spawn.";

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(kmer_levels_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(kmer_levels_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(kmer_levels_len)},
    {Py_mp_length, reinterpret_cast<void*>(kmer_levels_len)},
    {Py_tp_methods, methods},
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
