#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "index/hnsw/hnsw_config.hpp"
#include "index/hnsw/hnsw_level.hpp"

namespace trelm {
namespace {

TEST(HnswConfig, WithMDerivesLimitsAndMultiplier) {
  const HnswConfig c = HnswConfig::with_m(16, 200, 50);
  EXPECT_EQ(std::bit_cast<uint32_t>(c.ml), 0x3EB8AA3Bu);
  EXPECT_EQ(c, HnswConfig{});  // the default configuration is that of m = 16
  const HnswConfig big = HnswConfig::with_m(uint64_t{1} << 63, 1, 1);
  EXPECT_EQ(big.m_max0, std::numeric_limits<uint64_t>::max());
}

TEST(HnswConfig, ConnectivityBelowTwoKeepsAFiniteMultiplier) {
  for (uint64_t m : {0u, 1u}) {
    const HnswConfig c = HnswConfig::with_m(m, 200, 50);
    EXPECT_TRUE(std::isfinite(c.ml)) << m;
    EXPECT_GT(c.ml, 0.0f) << m;
    EXPECT_EQ(c.m_max, m);
    EXPECT_EQ(c.m_max0, 2 * m);
  }
}

struct DrawCase {
  const char* name;
  uint32_t u;
  float ml;
  uint64_t level;
};

class LevelFromDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(LevelFromDraw, MapsTheDraw) {
  EXPECT_EQ(level_from_draw(GetParam().u, GetParam().ml), GetParam().level);
}

const float kDefaultMl = HnswConfig{}.ml;
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelFromDraw,
    ::testing::Values(DrawCase{"zero_uniform_tops_out", 0, kDefaultMl, 16},
                      DrawCase{"low_byte_ignored", 255, kDefaultMl, 16},
                      DrawCase{"largest_draw_is_level_0", 0xFFFFFFFFu, kDefaultMl, 0},
                      DrawCase{"infinite_multiplier", 0x80000000u, kInf, 16},
                      DrawCase{"negative_zero_multiplier", 0x100u, -0.0f, 0},
                      DrawCase{"negative_zero_times_infinity_is_nan", 0, -0.0f, 0},
                      DrawCase{"zero_multiplier", 12345678u, 0.0f, 0},
                      DrawCase{"negative_multiplier", 0x100u, -1.0f, 0},
                      DrawCase{"huge_multiplier_saturates", 0x10000000u, 1e30f, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// Over every one of the 2^24 uniform values, the share of draws reaching level L is about 16^-L.
TEST(LevelFromDraw, DistributionDecaysBySixteenPerLevel) {
  std::vector<uint64_t> at_least(18, 0);
  for (uint32_t v = 0; v < (1u << 24); ++v) {
    const uint64_t l = level_from_draw(v << 8, kDefaultMl);
    ASSERT_LE(l, 16u);
    for (uint64_t i = 0; i <= l; ++i) ++at_least[i];
  }
  const double total = 1 << 24;
  for (int L = 1; L <= 4; ++L) EXPECT_NEAR(at_least[L] / total, std::pow(16.0, -L), 0.02 * std::pow(16.0, -L)) << L;
  EXPECT_EQ(at_least[16], 1u);  // only U = 0
}

// The thread's generator and a seed (node i drawing with id i) give levels of the same
// distribution.
TEST(RandomLevel, DrawsFollowTheMultiplier) {
  struct Source {
    const char* name;
    uint64_t (*level)(uint64_t i, float ml);
  };
  for (const Source& s : {Source{"thread_generator", [](uint64_t, float ml) { return random_level(ml); }},
                          Source{"seeded", [](uint64_t i, float ml) { return seeded_level(7, i, ml); }}}) {
    const int n = 200000;
    int above = 0, above_2 = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t l = s.level(i, kDefaultMl);
      above += l >= 1;
      above_2 += l >= 2;
    }
    EXPECT_NEAR(above / double(n), 1.0 / 16, 0.004) << s.name;
    EXPECT_NEAR(above_2 / double(n), 1.0 / 256, 0.0006) << s.name;
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(s.level(i, 0.0f), 0u) << s.name;
  }
}

// Another seed gives an id another level as often as two independent draws would: the seeds'
// streams are unrelated.
TEST(SeededLevel, SeedsDrawIndependently) {
  const int n = 200000;
  int differ = 0;
  for (uint64_t id = 0; id < n; ++id) differ += seeded_level(7, id, kDefaultMl) != seeded_level(8, id, kDefaultMl);
  // 1 - sum over L of P(level L)^2 = 2/17 for the default multiplier.
  EXPECT_NEAR(differ / double(n), 2.0 / 17, 0.006);
}

}  // namespace
}  // namespace trelm
