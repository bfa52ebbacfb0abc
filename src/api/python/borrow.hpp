#pragma once
// Borrows of a TrelmPython object for the length of one call. The counter (0 free, n > 0 shared,
// -1 exclusive) is only touched with the GIL held; a conflicting call fails at once instead of
// waiting, because the holder may be a thread that released the GIL for a long search.
#include "api/python/cpython.hpp"

namespace trelm::py {

class SharedBorrow {
 public:
  // Check with operator bool: a refused borrow leaves RuntimeError set.
  explicit SharedBorrow(Py_ssize_t& counter) {
    if (counter == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    ++counter;
    counter_ = &counter;
  }
  ~SharedBorrow() {
    if (counter_ != nullptr) --*counter_;
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  explicit operator bool() const { return counter_ != nullptr; }

 private:
  Py_ssize_t* counter_ = nullptr;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(Py_ssize_t& counter) {
    if (counter != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    counter = -1;
    counter_ = &counter;
  }
  ~ExclusiveBorrow() {
    if (counter_ != nullptr) *counter_ = 0;
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const { return counter_ != nullptr; }

 private:
  Py_ssize_t* counter_ = nullptr;
};

}  // namespace trelm::py
