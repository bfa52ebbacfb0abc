#pragma once
// Core values -> Python objects for method results. Each returns a new reference, or null with
// a Python exception set.
#include "api/python/cpython.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database/trelm_database.hpp"

namespace trelm::py {

PyObject* to_python(std::string_view text);
PyObject* to_python(std::span<const std::string> texts);
// [(id, score), ...] in the order of the hits; the score is the f32 widened exactly to float.
PyObject* to_python(std::span<const IdHit> hits);
PyObject* to_python(std::span<const std::vector<IdHit>> hit_lists);

}  // namespace trelm::py
