#pragma once
// Binding of positional and keyword arguments to a method's parameters, with the TypeError texts
// users see for wrong calls. Every parameter can be passed either way; the first `required`
// ones have no default.
#include "api/python/cpython.hpp"

#include <cstddef>
#include <span>

namespace trelm::py {

struct Parameters {
  const char* full_name;  // "TrelmPython.add()": every binding error starts with it
  std::span<const char* const> names;
  std::size_t required;

  // Fills out[i] with a borrowed reference to the value of names[i], or null when the caller
  // left an optional parameter out. On failure returns false with a TypeError set.
  // Vectorcall form: keyword values follow the positional ones in `args`.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // tp_new form: a tuple of positional arguments and an optional dict of keywords.
  bool bind(PyObject* args, PyObject* kwargs, PyObject** out) const;

 private:
  bool take_positional(PyObject* const* args, Py_ssize_t nargs, PyObject** out) const;
  bool take_keyword(PyObject* name, PyObject* value, PyObject** out) const;
  bool check_required(Py_ssize_t nargs, PyObject** out) const;
};

}  // namespace trelm::py
