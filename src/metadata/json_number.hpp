#pragma once
// Number conversions of stored metadata: the reader's decimal-to-double step and the writer's
// double layout. Both are fixed to the bit so that a stored text never depends on the C library.
#include <cstdint>
#include <optional>
#include <string>

namespace trelm::json_number {

// S * 10^E with one multiply or divide by a correctly rounded power of ten (after stepping E up by
// 308 while it is below -308). This is not always the nearest double for long inputs, and that is
// intended: stored texts must not change with the reader. nullopt when the value overflows.
std::optional<double> from_parts(uint64_t significand, int64_t exponent, bool negative);

// Shortest round-trip digits; plain notation for decimal exponents -5..15, else d.ddde±x.
void append_double(std::string& out, double value);

}  // namespace trelm::json_number
