/*
 * Tests the lane_dot kernel and the cosine helpers built on it. The cosine distance made from
 * lane_dot, inverse_norm and cosine_from_dot must stay within [0, 2] and never be NaN, for zero,
 * empty, NaN, infinite, tiny and huge inputs and in either argument order. The portable and
 * AVX-512 dot paths, single and blocked, must give identical bits. The vectorised similarities
 * must match cosine_similarity_from_dot. AVX-512 comparisons run only when the CPU reports
 * support.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "utils/distance/lane_dot.hpp"

namespace trelm {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // Each inverse norm comes from the vector's dot with itself. cosine_from_dot then combines the
  // cross dot with both inverses into a distance.
  const float ia = inverse_norm(lane_dot(a.data(), a.data(), a.size()));
  const float ib = inverse_norm(lane_dot(b.data(), b.data(), b.size()));
  return cosine_from_dot(lane_dot(a.data(), b.data(), a.size()), ia, ib);
}

std::vector<float> random_vector(size_t n, std::mt19937& rng) {
  // Components are standard normal, and the caller's rng is shared, so successive vectors differ.
  std::normal_distribution<float> g;
  std::vector<float> v(n);
  for (auto& x : v) x = g(rng);
  return v;
}

struct ContractCase {
  const char* name;
  std::vector<float> a, b;
  double lo, hi;  // the distance must lie in [lo, hi]
};

class CosineContract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(CosineContract, StaysInRangeAndNeverNaN) {
  const auto& c = GetParam();
  // Checking both orders catches any result that depends on which vector comes first.
  for (const bool swapped : {false, true}) {
    const double d = swapped ? cosine(c.b, c.a) : cosine(c.a, c.b);
    EXPECT_FALSE(std::isnan(d));
    EXPECT_GE(d, c.lo) << (swapped ? "swapped" : "");
    EXPECT_LE(d, c.hi) << (swapped ? "swapped" : "");
  }
}

std::vector<float> filled(size_t n, float v) { return std::vector<float>(n, v); }
std::vector<float> with(std::vector<float> v, size_t i, float x) {
  v[i] = x;
  return v;
}

// NaN and all-zero pairs must give exactly 0, and one zero vector against a non-zero one exactly
// 1. Lengths such as 17, 19, 33 and 129 sit off multiples of 16, the float count of one AVX-512
// register.
INSTANTIATE_TEST_SUITE_P(
    Cases, CosineContract,
    ::testing::Values(
        ContractCase{"both_zero", filled(19, 0.0f), filled(19, 0.0f), 0.0, 0.0},
        ContractCase{"empty", {}, {}, 0.0, 0.0},
        ContractCase{"one_zero", filled(19, 0.0f), filled(19, 0.3f), 1.0, 1.0},
        ContractCase{"orthogonal", with(filled(40, 0.0f), 3, 2.0f), with(filled(40, 0.0f), 35, -1.0f), 1.0, 1.0},
        ContractCase{"same", filled(33, 0.1f), filled(33, 0.1f), 0.0, 1e-6},
        ContractCase{"same_scaled", filled(1536, 3.0f), filled(1536, 1e-3f), 0.0, 1e-6},
        ContractCase{"opposite", filled(129, 0.7f), filled(129, -0.7f), 2.0 - 1e-6, 2.0},
        ContractCase{"nan_component", with(filled(17, 1.0f), 5, kNaN), filled(17, 1.0f), 0.0, 0.0},
        ContractCase{"nan_against_zero", with(filled(17, 1.0f), 5, kNaN), filled(17, 0.0f), 0.0, 0.0},
        ContractCase{"infinite_component", with(filled(17, 1.0f), 2, INFINITY), filled(17, 1.0f), 0.0, 2.0},
        ContractCase{"tiny", filled(5, 1e-30f), filled(5, 1e-30f), 0.0, 1e-6},
        ContractCase{"huge", filled(5, 1e30f), filled(5, -1e30f), 0.0, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Any rounding below 0 or above 2 is clamped: a vector against itself over many values.
TEST(CosineContract, SelfDistanceClampsAtZeroAndOppositeAtTwo) {
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 1 to 300, so partial register tails of every size occur.
    const auto v = random_vector(1 + rng() % 300, rng);
    auto neg = v;
    for (auto& x : neg) x = -x;
    const double self = cosine(v, v), opp = cosine(v, neg);
    EXPECT_GE(self, 0.0);
    EXPECT_LT(self, 1e-6);
    EXPECT_LE(opp, 2.0);
    EXPECT_GT(opp, 2.0 - 1e-6);
  }
}

// The AVX-512 and portable paths give the same bits, and a pair scored inside a block of several
// queries and records gets the bits of the pair alone, for lengths on and off the vector width.
TEST(LaneDot, PathsAndBlocksAgreeToTheBit) {
  std::mt19937 rng(5);
  const bool avx512 = lane_dot_paths::avx512_available();
  if (!avx512) GTEST_LOG_(INFO) << "no AVX-512 on this CPU: only the portable path is compared";
  for (const size_t n : {0u, 1u, 5u, 15u, 16u, 17u, 31u, 33u, 127u, 128u, 129u, 784u, 1000u, 1536u, 4096u}) {
    // nq runs from 1 to LANE_DOT_QUERIES, so every partially filled block of queries is tried.
    constexpr size_t kRecords = 37, kQueries = LANE_DOT_QUERIES;
    std::vector<float> records, queries;
    for (size_t r = 0; r < kRecords; ++r) {
      const auto v = random_vector(n, rng);
      records.insert(records.end(), v.begin(), v.end());
    }
    for (size_t q = 0; q < kQueries; ++q) {
      const auto v = random_vector(n, rng);
      queries.insert(queries.end(), v.begin(), v.end());
    }
    const float* qs[kQueries];
    for (size_t q = 0; q < kQueries; ++q) qs[q] = queries.data() + q * n;
    for (size_t nq = 1; nq <= kQueries; ++nq) {
      std::vector<float> portable(kQueries * kRecords), fast(kQueries * kRecords);
      // Records have stride n and the output has stride kRecords, so the product of query q and
      // record r lands at q*kRecords + r.
      lane_dot_paths::block_portable(qs, nq, records.data(), n, kRecords, n, portable.data(), kRecords);
      if (avx512) lane_dot_paths::block_avx512(qs, nq, records.data(), n, kRecords, n, fast.data(), kRecords);
      for (size_t q = 0; q < nq; ++q)
        for (size_t r = 0; r < kRecords; ++r) {
          const float* rec = records.data() + r * n;
          // The portable single-pair dot is the reference that every other path must equal
          // exactly.
          const float alone = lane_dot_paths::dot_portable(qs[q], rec, n);
          ASSERT_EQ(portable[q * kRecords + r], alone) << "n " << n << " nq " << nq;
          ASSERT_EQ(lane_dot(qs[q], rec, n), alone) << "n " << n;
          if (avx512) {
            ASSERT_EQ(lane_dot_paths::dot_avx512(qs[q], rec, n), alone) << "n " << n;
            ASSERT_EQ(fast[q * kRecords + r], alone) << "n " << n << " nq " << nq << " record " << r;
          }
        }
    }
  }
}

// The vectorised similarities equal the pair-by-pair formula, special values included, whatever
// their place relative to the vector width.
TEST(LaneDot, SimilaritiesAgreeWithThePairFormula) {
  const float inf = std::numeric_limits<float>::infinity();
  // Crossing the eight specials gives 64 pairs. The 101 random pairs that follow bring the length
  // to 165, not a multiple of 16, so a tail is exercised.
  const std::vector<float> specials = {0.0f, -0.0f, 1.0f, -1.0f, 1e-30f, 1e30f, kNaN, inf};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> dots, norms;
  for (float a : specials)
    for (float b : specials) {
      dots.push_back(a);
      norms.push_back(std::fabs(b));
    }
  for (int i = 0; i < 101; ++i) {
    dots.push_back(u(rng));
    norms.push_back(std::fabs(u(rng)));
  }
  // The query's inverse norm also takes the edge values inf, 0 and NaN.
  for (const float inv_q : {1.0f, 0.25f, inf, 0.0f, kNaN}) {
    std::vector<float> portable(dots.size()), fast(dots.size());
    lane_dot_paths::similarities_portable(dots.data(), inv_q, norms.data(), dots.size(), portable.data());
    if (lane_dot_paths::avx512_available())
      lane_dot_paths::similarities_avx512(dots.data(), inv_q, norms.data(), dots.size(), fast.data());
    for (size_t i = 0; i < dots.size(); ++i) {
      const float want = cosine_similarity_from_dot(dots[i], inv_q, norms[i]);
      // The reference formula itself must never give NaN, even for NaN dots or inverse norms.
      EXPECT_FALSE(std::isnan(want));
      EXPECT_EQ(portable[i], want) << i;
      if (lane_dot_paths::avx512_available()) {
        EXPECT_EQ(fast[i], want) << "inv_q " << inv_q << " pair " << i;
      }
    }
  }
}

}  // namespace
}  // namespace trelm
