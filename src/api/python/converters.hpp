#pragma once
// Python values -> core values for method arguments. Each extract() returns false with a Python
// exception set; extract_argument() adds the parameter's name the way callers expect to read it.
#include "api/python/cpython.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "core/float_rows.hpp"

namespace trelm::py {

// A str (subclasses too), as UTF-8; lone surrogates raise UnicodeEncodeError.
bool extract(PyObject* value, std::string& out);
// An int or anything with __index__; negative or too large values raise OverflowError.
bool extract(PyObject* value, std::uint64_t& out);
// A sequence of numbers, each narrowed to f32 (appended to out). A value that is not finite as f32
// raises ValueError "{name}[{j}] is not a finite float32 value: {value}"; a vector whose sum of
// squares (in double) passes the largest f32 or is nonzero and below the smallest normal f32
// raises ValueError "{name} has a length float32 cannot hold (sum of squares {sum})".
bool extract(PyObject* value, std::vector<float>& out, const char* name);
// A sequence of such sequences, one row each (appended to out); the ValueErrors name the value
// "{name}[{i}][{j}]" and the row "{name}[{i}]".
bool extract(PyObject* value, FloatRows& out, const char* name);
// A sequence of str.
bool extract(PyObject* value, std::vector<std::string>& out);

// A pending exception of exactly type TypeError becomes TypeError "argument '{name}': {text}",
// keeping the original's own __cause__; any other exception is left as it is.
void name_argument_error(const char* name);

// Converts a bound argument; an omitted one (null) keeps the default already in `out`.
template <class T>
bool extract_argument(PyObject* value, const char* name, T& out) {
  if (value == nullptr) return true;
  bool converted;
  if constexpr (requires { extract(value, out, name); })
    converted = extract(value, out, name);
  else
    converted = extract(value, out);
  if (converted) return true;
  name_argument_error(name);
  return false;
}

}  // namespace trelm::py
