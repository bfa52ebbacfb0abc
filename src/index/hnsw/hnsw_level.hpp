#pragma once
// The random level of a new node: an exponentially decaying draw capped at HNSW_LEVEL_CAP.
#include <cstdint>

namespace trelm {

// The level for one 32-bit draw u: U = (u >> 8) * 2^-24 (24 random bits, in [0, 1)),
// x = ml * -ln(U) in f32, truncated toward zero with saturation (negative or NaN gives 0),
// then capped at HNSW_LEVEL_CAP. Pure, so that the edge cases can be pinned down.
uint64_t level_from_draw(uint32_t u, float ml);

// level_from_draw with a draw from the calling thread's own generator (seeded from the OS).
uint64_t random_level(float ml);

// level_from_draw with a 32-bit draw that is a function of the seed and the node's id alone, so
// that a seeded graph gives a node the same level whichever thread inserts it, and when. For a
// fixed seed the draws of distinct ids are as uniform as the generator's, so the levels keep
// their distribution.
uint64_t seeded_level(uint64_t seed, uint64_t id, float ml);

}  // namespace trelm
