// Metadata texts as callers pass them to add(): the first byte picks the id's length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <nlohmann/json.hpp>
#include <string_view>

#include "metadata/normalize_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t id_len = data[0] % 16 < size - 1 ? data[0] % 16 : size - 1;
  // Ids arrive from Python str, so they are valid UTF-8; ASCII keeps them so.
  std::string id(reinterpret_cast<const char*>(data + 1), id_len);
  for (auto& c : id) c = static_cast<char>(c & 0x7F);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + id_len), size - 1 - id_len);
  const std::string out = trelm::normalize_metadata(text, id);
  // What is stored is JSON, and an object carries its id. (Re-normalising need not give the same
  // bytes: a long decimal is read with the same lossy rounding as the first time.)
  const auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) __builtin_trap();
  if (parsed.is_object() && parsed.value("__id__", std::string("\x01")) != id) __builtin_trap();
  return 0;
}
