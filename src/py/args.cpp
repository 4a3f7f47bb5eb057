/*
 * Matches one fast call's positional and keyword arguments to a named parameter list, filling the
 * caller's array with borrowed references. Positional values fill the first slots, then each
 * keyword finds its slot by exact name, and finally the required slots are checked. Every mismatch
 * sets a TypeError worded like the interpreter's own and throws ErrorAlreadySet, so callers only
 * need to let the exception unwind.
 */
#include "py/args.hpp"

#include <string_view>

namespace nerit::py {

namespace {

[[noreturn]] void type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw ErrorAlreadySet{};
}

}  // namespace

void match_arguments(const char* function, const char* const* names, std::size_t count,
                     std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
  const auto n = static_cast<Py_ssize_t>(count);
  const std::string fn = std::string(function) + "()";
  // Clearing every slot first is what lets the duplicate check and the required check read nullptr
  // as "not given".
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;

  if (nargs > n) {
    type_error(fn + " takes at most " + std::to_string(n) + " positional argument" +
               (n == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t kw_len = 0;
    const char* kw = PyUnicode_AsUTF8AndSize(key, &kw_len);
    if (!kw) throw ErrorAlreadySet{};
    // Compared with its length: a keyword such as "pod5_path\0x" names no parameter.
    const std::string_view keyword(kw, static_cast<std::size_t>(kw_len));
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (keyword == names[i]) {
        slot = i;
        break;
      }
    }
    if (slot < 0) type_error(fn + " got an unexpected keyword argument '" + kw + "'");
    if (out[slot]) type_error(fn + " got multiple values for argument '" + kw + "'");
    // In the fast-call convention keyword values follow the positional ones in args, so the k-th
    // keyword's value sits at nargs + k.
    out[slot] = args[nargs + k];
  }

  // Only the first `required` slots must be filled. For example, read_pod5_batch called with only
  // pod5_path fails with "read_pod5_batch() missing required argument 'read_ids' (pos 2)".
  for (std::size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      type_error(fn + " missing required argument '" + names[i] + "' (pos " +
                 std::to_string(i + 1) + ")");
    }
  }
}

}  // namespace nerit::py
