#pragma once
// Borrows of a TrelmPython object for the length of one call. The counter (0 free, n > 0 shared,
// -1 exclusive) is only touched with the GIL held; a conflicting call fails at once instead of
// waiting, because the holder may be a thread that released the GIL for a long search.
// No borrow is granted in a process other than the one that opened the database: a child made by
// fork() shares the parent's files but not its buffers or locks, so anything it did through the
// inherited object would be overwritten by the parent, or write over the parent's work.
#include <unistd.h>

#include <string>

#include "api/python/cpython.hpp"

namespace trelm::py {

// This process's id. getpid() is a system call each time, paid by every method call; the id only
// changes in a child made by fork(), whose handler takes it again.
pid_t current_pid();

struct BorrowState {
  Py_ssize_t counter = 0;
  pid_t owner = current_pid();  // the process that opened the database

  bool in_owner() const { return owner == current_pid(); }
  // False with RuntimeError set when called in another process.
  bool usable_here() const {
    if (in_owner()) return true;
    const std::string message = "TrelmPython object was opened in another process (pid " + std::to_string(owner) +
                                "); open the database again in this process";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return false;
  }
};

class SharedBorrow {
 public:
  // Check with operator bool: a refused borrow leaves RuntimeError set.
  explicit SharedBorrow(BorrowState& state) {
    if (!state.usable_here()) return;
    Py_ssize_t& counter = state.counter;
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
  explicit ExclusiveBorrow(BorrowState& state) {
    if (!state.usable_here()) return;
    Py_ssize_t& counter = state.counter;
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
