#pragma once
// How failures leave an entry point. Native code throws one of these C++ exceptions (or any other
// exception, which becomes the internal failure); the entry-point wrapper turns it into the Python
// exception of the module's contract. Nothing here is thrown across a library boundary: the
// libraries return error values, and the module decides what each one means to Python.
#include <stdexcept>
#include <string>

#include "py/python.hpp"

namespace nerit::py {

// A Python exception is already set (a C API call failed); just return NULL.
struct ErrorAlreadySet {};

// The system's own validation failures: ValueError.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// POD5 reading failures: IOError (OSError).
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Argument conversion failures: TypeError or OverflowError. The argument parser prefixes
// TypeErrors with the parameter's name.
struct ConversionError {
  PyObject* type;  // PyExc_TypeError or PyExc_OverflowError
  std::string message;
};

// Failures that ordinary input can reach but that are not validation errors of the contract:
// raised as the internal-failure exception, which derives from BaseException.
struct InternalFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Creates the internal-failure exception class once per process; false with an error set on
// failure.
bool init_internal_failure_type();
PyObject* internal_failure_type();

// Sets the Python exception for the exception currently being handled. Call only from a catch
// block, with the interpreter lock held.
void set_python_error_from_current_exception() noexcept;

// Turns a pending Python error into a ConversionError (so that the parser can name the argument).
// Requires an error to be set.
ConversionError take_python_error_as_conversion();

// Wraps an entry-point body: any exception becomes the Python exception it stands for.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace nerit::py
