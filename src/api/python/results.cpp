/*
 * Turns core strings and search hits into Python objects for method results. Strings are decoded
 * from UTF-8 into str, one helper builds every list by converting each element in turn, and hits
 * become (id, score) tuples, nested one list deeper for batches. Each converter returns a new
 * reference, and on any failure drops whatever it had already built.
 */
#include "api/python/results.hpp"

#include "api/python/object_ref.hpp"

namespace trelm::py {
namespace {

// Lists are made at their final length and filled in place, so a large result costs one pass.
template <class Item, class Convert>
PyObject* list_of(std::span<const Item> items, Convert convert) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* element = convert(items[i]);
    // A failed conversion leaves the later slots null, which list deallocation skips, so dropping
    // the list through Ref is sound and the converter's error stays set.
    if (element == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), element);
  }
  return list.release();
}

}  // namespace

PyObject* to_python(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* to_python(std::span<const std::string> texts) {
  return list_of(texts, [](const std::string& text) { return to_python(std::string_view(text)); });
}

PyObject* to_python(std::span<const IdHit> hits) {
  return list_of(hits, [](const IdHit& hit) -> PyObject* {
    Ref id(to_python(std::string_view(*hit.id)));
    if (!id) return nullptr;
    Ref score(PyFloat_FromDouble(static_cast<double>(hit.score)));
    if (!score) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) return nullptr;
    // PyTuple_SET_ITEM steals a reference, so each Ref hands its object to the tuple instead of
    // dropping it.
    PyTuple_SET_ITEM(pair, 0, id.release());
    PyTuple_SET_ITEM(pair, 1, score.release());
    return pair;
  });
}

PyObject* to_python(std::span<const std::vector<IdHit>> hit_lists) {
  return list_of(hit_lists, [](const std::vector<IdHit>& hits) { return to_python(std::span<const IdHit>(hits)); });
}

}  // namespace trelm::py
