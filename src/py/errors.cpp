#include "py/errors.hpp"

#include <new>

namespace nerit::py {

namespace {
PyObject* g_internal_failure = nullptr;  // created once, lives for the process
}

bool init_internal_failure_type() {
  if (g_internal_failure) return true;
  g_internal_failure = PyErr_NewExceptionWithDoc(
      "nerit_core.NativeFailure",
      "An unexpected failure inside native code. It derives from BaseException, not Exception, "
      "so that ordinary `except Exception` handlers in data loaders do not swallow it.",
      PyExc_BaseException, nullptr);
  return g_internal_failure != nullptr;
}

PyObject* internal_failure_type() { return g_internal_failure; }

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const ErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(internal_failure_type(), "error indicator not set");
  } catch (const ConversionError& e) {
    PyErr_SetString(e.type, e.message.c_str());
  } catch (const ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const IoError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(internal_failure_type(), e.what());
  } catch (...) {
    PyErr_SetString(internal_failure_type(), "unknown native failure");
  }
}

ConversionError take_python_error_as_conversion() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  ConversionError out{PyExc_TypeError, "conversion failed"};
  if (type && PyErr_GivenExceptionMatches(type, PyExc_OverflowError)) out.type = PyExc_OverflowError;
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* text = PyUnicode_AsUTF8(s)) out.message = text;
      Py_DECREF(s);
    }
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

}  // namespace nerit::py
