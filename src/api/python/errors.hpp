#pragma once
// How failures leave the binding layer: error values of the core become ValueError or
// RuntimeError, and any C++ exception becomes pyo3_runtime.PanicException, so that nothing
// thrown in C++ ever unwinds into the interpreter.
#include "api/python/cpython.hpp"

#include <exception>
#include <string_view>

#include "core/error.hpp"

namespace trelm::py {

// Sets `type` with a str made from UTF-8 bytes (NULs kept, undecodable bytes replaced).
void set_error(PyObject* type, std::string_view message);

// ValueError for Kind::Value, RuntimeError otherwise; the message is already the final text.
std::nullptr_t raise(const Error& error);

// The fault exception type; derives from BaseException so `except Exception` lets it through.
// Created on first use and kept for the life of the process. Null with an error set on failure.
PyObject* panic_exception_type();
void raise_panic(std::string_view message);

// Runs an entry point's body; a C++ exception escaping it is raised as a panic instead.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("internal fault");
  }
  return {};
}

}  // namespace trelm::py
