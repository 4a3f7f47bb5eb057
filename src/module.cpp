// Module registration: multi-phase initialisation with a single execution step that publishes
// the module's items in a fixed order, each name appended to __all__ before the attribute is set.
#include "entry_points.hpp"
#include "kmer_levels.hpp"
#include "pod5_io.hpp"
#include "py/errors.hpp"
#include "py/numpy.hpp"
#include "py/ref.hpp"

namespace nerit {

namespace {

constexpr const char* kVersion = "0.16.0";

// Appends `name` to the module's __all__ (creating the list when missing), then sets the
// attribute. Steals `value`.
int add_item(PyObject* module, const char* name, PyObject* value) {
  py::Ref owned = py::Ref::steal(value);
  if (!owned) return -1;
  py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = py::Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  py::Ref text = py::Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, owned.get());
}

// The functions name the package users import (the extension is its private submodule), as the
// types and the exception do: reprs, help() and pickles by reference show what users write.
PyObject* make_function(const PyMethodDef& def, PyObject*) {
  py::Ref name = py::Ref::steal(PyUnicode_FromString("nerit_core"));
  if (!name) return nullptr;
  return PyCFunction_NewEx(const_cast<PyMethodDef*>(&def), nullptr, name.get());
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module object, got %s", Py_TYPE(module)->tp_name);
    return -1;
  }
  if (!py::import_numpy() || !py::init_internal_failure_type()) return -1;

  // The published items, in this order; __all__ lists them in the same order.
  using Maker = PyObject* (*)(PyObject* module);
  const struct {
    const char* name;
    const PyMethodDef* function;  // a module function, or
    Maker make;                   // any other item
  } items[] = {
      {"__version__", nullptr, [](PyObject*) { return PyUnicode_FromString(kVersion); }},
      {"encode_signal_kmer", &encode_signal_kmer_def, nullptr},
      {"encode_signal_kmer_batch", &encode_signal_kmer_batch_def, nullptr},
      {"compute_signal_stats", &compute_signal_stats_def, nullptr},
      {"read_pod5_batch", &read_pod5_batch_def, nullptr},
      {"preload_pod5_signals", &preload_pod5_signals_def, nullptr},
      {"PreloadedSignals", nullptr, [](PyObject*) { return make_preloaded_signals_type(); }},
      {"KmerLevels", nullptr, [](PyObject*) { return make_kmer_levels_type(); }},
      {"extract_inference_chunks", &extract_inference_chunks_def, nullptr},
      {"extract_chunks_from_preloaded", &extract_chunks_from_preloaded_def, nullptr},
      {"_test_process_read", &test_process_read_def, nullptr},
      {"_test_ref_to_signal", &test_ref_to_signal_def, nullptr},
      {"extract_training_chunks", &extract_training_chunks_def, nullptr},
      {"extract_chunk_batch", &extract_chunk_batch_def, nullptr},
  };
  for (const auto& item : items) {
    PyObject* value = item.function ? make_function(*item.function, module) : item.make(module);
    if (add_item(module, item.name, value) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "nerit_core._native",  // m_name
    "",                    // m_doc
    0,                     // m_size: no per-module state
    nullptr,               // m_methods
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace nerit

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&nerit::module_def); }
