#pragma once
#include "api/python/cpython.hpp"

namespace trelm::py {

// The class TrelmPython, created on the first request and kept for the life of the process
// (later requests, also from a repeated module initialisation, get the same object).
// Borrowed reference; null with an error set when creation fails.
PyObject* trelm_python_type();

}  // namespace trelm::py
