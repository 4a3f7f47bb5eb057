#pragma once
// Suite-wide fixtures that cannot be written must fail the run. GoogleTest reports every test of a
// suite whose SetUpTestSuite failed as skipped, and ctest counts a skipped test as passed: a
// broken writer would turn whole suites green. So SetUpTestSuite runs its work through
// suite::Setup::run, which keeps the failure instead of reporting it there, and the fixture's SetUp
// calls check(), which fails every test of the suite with it.

#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace suite {

class Setup {
 public:
  // Runs `write`; an exception it throws is kept. Failures inside must be thrown (require), not
  // asserted: an assertion here would be reported by the suite and skip its tests.
  template <class F>
  void run(F&& write) {
    error_.clear();
    try {
      write();
    } catch (const std::exception& e) {
      error_ = e.what();
      if (error_.empty()) error_ = "exception without a message";
    } catch (...) {
      error_ = "unknown exception";
    }
  }

  // For the fixture's SetUp: a fatal failure when the suite's fixture was not written.
  void check() const {
    if (!error_.empty()) GTEST_FAIL() << "suite fixture not written: " << error_;
  }

 private:
  std::string error_;
};

inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace suite
