/*
 * Turns core errors and internal faults into pending Python exceptions: ValueError or RuntimeError
 * by the error's kind, or a BaseException subclass created on first use for faults.
 */
#include "api/python/errors.hpp"

#include "api/python/object_ref.hpp"

namespace trelm::py {

void set_error(PyObject* type, std::string_view message) {
  // Invalid UTF-8 in the message becomes replacement characters instead of a decode error; if
  // decoding fails anyway, that error stays set.
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
}

// Returns null so that a method can end with "return raise(error);".
std::nullptr_t raise(const Error& error) {
  set_error(error.kind() == Error::Kind::Value ? PyExc_ValueError : PyExc_RuntimeError, error.message());
  return nullptr;
}

PyObject* panic_exception_type() {
  // Never released: instances may outlive any module state, and the GIL guards creation.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "pyo3_runtime.PanicException",
        "Raised when a trelm call stops on an internal fault.\n\n"
        "It derives from BaseException, not Exception, so that handlers written for ordinary\n"
        "errors do not hide a broken invariant.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (type != nullptr) set_error(type, message);
}

}  // namespace trelm::py
