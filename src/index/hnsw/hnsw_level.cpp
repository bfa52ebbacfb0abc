#include "index/hnsw/hnsw_level.hpp"

#include <cmath>
#include <random>

#include "core/seeding.hpp"
#include "index/hnsw/hnsw_config.hpp"

namespace trelm {

uint64_t level_from_draw(uint32_t u, float ml) {
  const float uniform = static_cast<float>(u >> 8) * 0x1p-24f;
  const float x = ml * -std::log(uniform);
  // An out-of-range float-to-integer cast is undefined, so every range is decided before casting.
  if (!(x > 0.0f)) return 0;  // negative, zero or NaN
  if (x >= static_cast<float>(HNSW_LEVEL_CAP)) return HNSW_LEVEL_CAP;
  return static_cast<uint64_t>(x);
}

uint64_t random_level(float ml) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return level_from_draw(static_cast<uint32_t>(rng()), ml);
}

uint64_t seeded_level(uint64_t seed, uint64_t id, float ml) {
  return level_from_draw(static_cast<uint32_t>(seeded_draw(seed, SeedStream::GraphLevel, id) >> 32), ml);
}

}  // namespace trelm
