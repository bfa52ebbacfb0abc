#pragma once
// The stored form of a metadata text: compact JSON, object keys in ascending byte order, and
// "__id__" set to the item's id in every object. Texts that are not valid JSON become {"__id__":id}.
#include <string>
#include <string_view>

namespace trelm {

std::string normalize_metadata(std::string_view text, std::string_view id);

}  // namespace trelm
