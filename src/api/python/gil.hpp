#pragma once
#include "api/python/cpython.hpp"

namespace trelm::py {

// Lets other Python threads run while the core works; the GIL is back before any unwinding
// continues, so exceptions thrown inside are turned into Python errors with it held.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace trelm::py
