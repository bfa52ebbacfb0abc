// PyInit_trelm: the module's only exported symbol.
#include "api/python/cpython.hpp"

#include <atomic>
#include <cstdint>

#include "api/python/errors.hpp"
#include "api/python/object_ref.hpp"
#include "api/python/trelm_python.hpp"

namespace trelm::py {
namespace {

constexpr char kVersion[] = "0.2.0";
constexpr char kModuleDoc[] =
    "Trelm v0.2.0 - Production Vector Database\n\nFeatures:\n- Dynamic dimensions (128-4096)\n"
    "- Multiple index types (Flat, HNSW, SQ8, PQ)\n- 4-32x compression with SQ8/PQ\n- Sub-5ms latency\n"
    "- <100MB memory for 10k vectors";

// The class and the module are process-wide statics, and their objects cannot be shared safely
// between interpreters, so the first interpreter to import the module is the only one allowed.
std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;  // never released: a re-import returns the same module

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "trelm",
    "",       // replaced by kModuleDoc in the module body
    0,        // no per-module state
    nullptr,  // no module-level functions
    nullptr, nullptr, nullptr, nullptr,
};

// Appends `name` to __all__ (created on first use) before setting it, so that __all__ lists
// exactly what the body added, in order.
bool add(PyObject* module, const char* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    Ref type_name(PyType_GetQualName(Py_TYPE(all.get())));
    if (type_name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'PyList'", type_name.get());
    return false;
  }
  Ref key(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
  return PyObject_SetAttr(module, key.get(), value) == 0;
}

bool run_module_body(PyObject* module) {
  PyObject* type = trelm_python_type();
  if (type == nullptr || !add(module, "TrelmPython", type)) return false;
  Ref version(PyUnicode_FromString(kVersion));
  if (!version || !add(module, "__version__", version.get())) return false;
  Ref doc(PyUnicode_FromString(kModuleDoc));
  return doc && add(module, "__doc__", doc.get());
}

PyObject* initialise() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  std::int64_t first = -1;
  if (!g_interpreter.compare_exchange_strong(first, id) && first != id) {
    PyErr_SetString(PyExc_ImportError,
                    "PyO3 modules do not yet support subinterpreters, see "
                    "https://github.com/PyO3/pyo3/issues/576");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);
  Ref module(PyModule_Create(&g_definition));
  if (!module || !run_module_body(module.get())) return nullptr;
  if (g_module == nullptr) g_module = module.release();
  return Py_NewRef(g_module);
}

}  // namespace
}  // namespace trelm::py

PyMODINIT_FUNC PyInit_trelm(void) {
  return trelm::py::guarded([] { return trelm::py::initialise(); });
}
