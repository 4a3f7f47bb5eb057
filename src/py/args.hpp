#pragma once
// Matching of fast-call arguments to a function's parameter list, by position then by keyword,
// with the interpreter's usual TypeErrors, and the parameter-named wrapping of conversion errors.
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "py/errors.hpp"

namespace nerit::py {

// Fills out[0 .. count) with borrowed references, nullptr for omitted optional parameters. The
// first `required` parameters have no default. Throws ErrorAlreadySet with a TypeError set when
// the arguments do not match.
void match_arguments(const char* function, const char* const* names, std::size_t count,
                     std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);

// A function's parameters (names in order; the first `required` have no default) matched
// against one call's arguments.
template <std::size_t N>
struct Arguments {
  std::array<const char*, N> names;
  std::array<PyObject*, N> values{};

  Arguments(const char* function, std::array<const char*, N> parameter_names, std::size_t required,
            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
      : names(parameter_names) {
    match_arguments(function, names.data(), N, required, args, nargs, kwnames, values.data());
  }

  const char* name(std::size_t i) const { return names[i]; }

  // Converts argument i with `conv`; a TypeError is re-raised with the prefix
  // "argument '<name>': " so that the message names the offending parameter.
  template <class Conv>
  auto convert(std::size_t i, Conv&& conv) const -> decltype(conv(values[i])) {
    try {
      return conv(values[i]);
    } catch (ConversionError& e) {
      if (e.type == PyExc_TypeError) e.message = prefixed(i, e.message);
      throw;
    }
  }

  std::string prefixed(std::size_t i, std::string_view msg) const {
    std::string out = "argument '";
    out += name(i);
    out += "': ";
    out += msg;
    return out;
  }
};

}  // namespace nerit::py
