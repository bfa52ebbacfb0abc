#pragma once
// Seeds for the randomised steps (quantizer training, graph levels and insertion orders). In use
// they come from the operating system; a caller that needs a run it can repeat (a test replaying
// a failure) gives a seed, and every draw is then derived from it.
#include <cstdint>
#include <random>

namespace trelm {

// splitmix64's finaliser: a bijection on 64 bits in which every output bit depends on every
// input bit, so that neighbouring inputs give unrelated outputs.
inline uint64_t mix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline uint64_t os_seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

// What a seeded draw is for: draws of different purposes from one seed are unrelated.
enum class SeedStream : uint64_t { GraphLevel = 1, GraphInsertionOrder, IvfPlacementOrder, IvfTraining };

// The draw number n of a stream under seed: a function of the three alone, so that it does not
// depend on which thread asks for it or when.
inline uint64_t seeded_draw(uint64_t seed, SeedStream stream, uint64_t n) {
  return mix64(mix64(seed ^ mix64(static_cast<uint64_t>(stream))) ^ n);
}

}  // namespace trelm
