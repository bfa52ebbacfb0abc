/*
 * Names the index modes and the backends that can actually serve; BackendKind has no Ivf or Auto,
 * and index_mode_name gives "Flat" for any unlisted value.
 */
#pragma once
#include <cstdint>
#include <string_view>

namespace trelm {

enum class IndexMode : uint8_t { Flat = 0, Hnsw = 1, Sq8 = 2, Ivf = 3, Auto = 4 };
enum class BackendKind : uint8_t { Flat = 0, Hnsw = 1, Sq8 = 2 };

inline std::string_view index_mode_name(IndexMode m) {
  switch (m) {
    case IndexMode::Flat: return "Flat";
    case IndexMode::Hnsw: return "Hnsw";
    case IndexMode::Sq8: return "Sq8";
    case IndexMode::Ivf: return "Ivf";
    case IndexMode::Auto: return "Auto";
  }
  return "Flat";
}

}  // namespace trelm
