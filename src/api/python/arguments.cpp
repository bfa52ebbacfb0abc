/*
 * Binds Python call arguments to a fixed list of parameter names in `out`, one slot per name,
 * where nullptr means not given. Failures raise `TypeError` and return false. Both `bind`
 * overloads take the same steps: positionals fill the leading slots, each keyword fills the slot
 * matching its name, and `check_required` reports required slots still empty. The vectorcall
 * overload finds keyword values after the positionals in `args`, while the tuple overload walks a
 * dict.
 */
#include "api/python/arguments.hpp"

#include <string>
#include <vector>

namespace trelm::py {

// `out` must have `names.size()` slots. Every slot is written here, so `out` needs no clearing
// beforehand. For example, 3 names with 1 required and 4 given produces "takes from 1 to 3
// positional arguments but 4 were given".
bool Parameters::take_positional(PyObject* const* args, Py_ssize_t nargs, PyObject** out) const {
  const auto count = static_cast<Py_ssize_t>(names.size());
  if (nargs > count) {
    std::string text = full_name;
    if (required == names.size()) {
      text += " takes " + std::to_string(count);
    } else {
      text += " takes from " + std::to_string(required) + " to " + std::to_string(count);
    }
    text += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  return true;
}

bool Parameters::take_keyword(PyObject* name, PyObject* value, PyObject** out) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, names[i]) != 0) continue;
    // The slot was already filled, either by a positional argument or by an earlier keyword.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", full_name, names[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", full_name, name);
  return false;
}

bool Parameters::check_required(Py_ssize_t nargs, PyObject** out) const {
  // Positionals fill the leading slots, so if there are at least `required` of them, no required
  // slot can be empty.
  if (static_cast<std::size_t>(nargs) >= required) return true;
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) missing.push_back(names[i]);
  }
  if (missing.empty()) return true;
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
  std::string text = std::string(full_name) + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i != 0) {
      // A comma is added only when more than two names are listed, and " and " goes before the
      // last name.
      if (missing.size() > 2) text += ',';
      text += i + 1 == missing.size() ? " and " : " ";
    }
    text += '\'';
    text += missing[i];
    text += '\'';
  }
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

bool Parameters::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
  if (!take_positional(args, nargs, out)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      // In the vectorcall convention, keyword values follow the `nargs` positionals in `args`, in
      // `kwnames` order.
      if (!take_keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_required(nargs, out);
}

bool Parameters::bind(PyObject* args, PyObject* kwargs, PyObject** out) const {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // This passes the tuple's item array as the contiguous positional array.
  if (!take_positional(&PyTuple_GET_ITEM(args, 0), nargs, out)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      // Values are stored as borrowed references, as the positional ones are. No reference counts
      // change here.
      if (!take_keyword(name, value, out)) return false;
    }
  }
  return check_required(nargs, out);
}

}  // namespace trelm::py
