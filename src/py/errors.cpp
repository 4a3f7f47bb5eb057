#include "py/errors.hpp"

#include <new>
#include <optional>
#include <string>

#include "orvalune/pod5/map_limit.hpp"

namespace nerit::py {

namespace {
PyObject* g_internal_failure = nullptr;  // created once, lives for the process

// Messages are UTF-8 text, except that a path given as bytes (or with undecodable file-name
// bytes) is quoted as the operating system spelled it. Such bytes are shown as \xNN escapes
// instead of replacing the error with a UnicodeDecodeError.
void set_error(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "backslashreplace");
  if (!text) return;  // the decoding failure (MemoryError) is the error now
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}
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
    set_error(e.type, e.message);
  } catch (const ValueError& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const IoError& e) {
    set_error(PyExc_OSError, e.what());
  } catch (const std::bad_alloc&) {
    // At the process's map limit an allocation fails though memory is plentiful: say which limit.
    std::optional<std::string> limit;
    try {
      limit = orvalune::pod5::map_limit_reached();
    } catch (...) {
    }
    if (limit) set_error(PyExc_OSError, "cannot allocate memory: " + *limit);
    else PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_error(internal_failure_type(), e.what());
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
