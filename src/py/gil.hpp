#pragma once
// Releases the interpreter lock for the lifetime of the guard. The lock is taken back on every
// way out, exceptions included, so no Python object is ever touched without it.
#include "py/python.hpp"

namespace nerit::py {

class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs f with the lock released and returns its result once the lock is held again.
template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease release;
  return f();
}

}  // namespace nerit::py
