#pragma once
// Owning reference to a Python object: the RAII replacement for hand-written cleanup paths.
#include <utility>

#include "py/python.hpp"

namespace nerit::py {

class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null when the call that produced it failed).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives the reference away (to a function that steals it, or as a return value).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// Takes a new tuple out of the cyclic collector's care when none of its items is an object the
// collector tracks (arrays, text, numbers, None): such a tuple can be part of no cycle, and the
// collector would untrack it itself at its next pass. Results of thousands of tuples otherwise
// fill the young generation and make each collection during the call walk all of them.
inline void untrack_plain_tuple(PyObject* tuple) noexcept {
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(tuple, i);
    if (PyObject_IS_GC(item) && (!PyTuple_CheckExact(item) || PyObject_GC_IsTracked(item))) return;
  }
  if (PyObject_GC_IsTracked(tuple)) PyObject_GC_UnTrack(tuple);
}

}  // namespace nerit::py
