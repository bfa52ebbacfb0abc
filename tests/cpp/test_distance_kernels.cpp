#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "index/hnsw/hnsw_distance.hpp"
#include "utils/distance/distance.hpp"
#include "utils/distance/kernel_paths.hpp"

namespace trelm {
namespace {

using kernel_paths::CpuLevel;
using kernel_paths::KernelPaths;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  const float ia = vector_inverse_norm(a.data(), a.size());
  const float ib = vector_inverse_norm(b.data(), b.size());
  return cosine_from_dot(lane_dot(a.data(), b.data(), a.size()), ia, ib);
}

std::vector<float> random_vector(size_t n, std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(n);
  for (auto& x : v) x = g(rng);
  return v;
}

std::vector<float> filled(size_t n, float v) { return std::vector<float>(n, v); }
std::vector<float> with(std::vector<float> v, size_t i, float x) {
  v[i] = x;
  return v;
}

// Every CPU level this machine runs, the portable one first.
struct Level {
  std::string name;
  const KernelPaths* paths;
};
std::vector<Level> levels_here() {
  std::vector<Level> out;
  for (const CpuLevel level : kernel_paths::kCpuLevels) {
    const std::string name = level == CpuLevel::Portable ? "portable" : "avx512";
    if (const KernelPaths* p = kernel_paths::paths_for(level))
      out.push_back({name, p});
    else
      GTEST_LOG_(INFO) << "this CPU does not run the " << name << " kernels: not compared";
  }
  return out;
}

// Lengths on and off the vector widths (8 doubles, 16 floats, 64 floats a ranking step), and large.
std::vector<size_t> lengths() {
  std::vector<size_t> out;
  for (size_t n = 0; n <= 40; ++n) out.push_back(n);
  for (const size_t n : {63u, 64u, 65u, 127u, 128u, 129u, 784u, 1000u, 1536u, 4096u}) out.push_back(n);
  return out;
}

// The f64 references: each product of two floats is exact in f64.
double dot_f64(const float* a, const float* b, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}
double abs_dot_f64(const float* a, const float* b, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += std::fabs(static_cast<double>(a[i]) * b[i]);
  return s;
}
double cosine_f64(const float* a, const float* b, size_t n) {
  const double aa = dot_f64(a, a, n), bb = dot_f64(b, b, n);
  return aa > 0.0 && bb > 0.0 ? dot_f64(a, b, n) / std::sqrt(aa * bb) : 0.0;
}

// ---- The scan's cosine contract -----------------------------------------------------------------

struct ContractCase {
  const char* name;
  std::vector<float> a, b;
  double lo, hi;  // the distance must lie in [lo, hi]
};

class CosineContract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(CosineContract, StaysInRangeAndNeverNaN) {
  const auto& c = GetParam();
  for (const bool swapped : {false, true}) {
    const double d = swapped ? cosine(c.b, c.a) : cosine(c.a, c.b);
    EXPECT_FALSE(std::isnan(d));
    EXPECT_GE(d, c.lo) << (swapped ? "swapped" : "");
    EXPECT_LE(d, c.hi) << (swapped ? "swapped" : "");
  }
}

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

// ---- Every path against an f64 reference -------------------------------------------------------

// Each dot product of each CPU level, alone and in a block (bit-stable order) or a batch (ranking),
// lies within the error bound of an f32 sum of n products, n * 2^-23 * sum |a_i b_i|, of the f64
// dot product; the precise cosine within a few f64 roundings per element of the f64 cosine. Zero
// vectors give a dot product of exactly 0 and a precise cosine of 0.
TEST(DistanceKernels, EveryPathIsNearTheF64Reference) {
  constexpr size_t kRows = 5;
  std::mt19937 rng(29);
  for (const Level& level : levels_here()) {
    const KernelPaths& p = *level.paths;
    for (const size_t n : lengths()) {
      std::vector<std::vector<float>> rows;
      for (size_t r = 0; r < kRows; ++r) rows.push_back(random_vector(n, rng));
      if (n > 0) rows[3] = filled(n, 0.0f);
      std::vector<float> flat;
      std::vector<const float*> ptrs;
      for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
      for (size_t r = 0; r < kRows; ++r) ptrs.push_back(flat.data() + r * n);
      const float* queries[LANE_DOT_QUERIES];
      for (size_t j = 0; j < LANE_DOT_QUERIES; ++j) queries[j] = ptrs[j % kRows];
      const auto at = [&](size_t j, size_t r) {
        return level.name + " n " + std::to_string(n) + " query " + std::to_string(j) + " row " + std::to_string(r);
      };

      std::vector<double> want(LANE_DOT_QUERIES * kRows), bound(LANE_DOT_QUERIES * kRows);
      for (size_t j = 0; j < LANE_DOT_QUERIES; ++j) {
        std::vector<float> many(kRows);
        p.ranking.many(queries[j], ptrs.data(), kRows, n, many.data());
        for (size_t r = 0; r < kRows; ++r) {
          const float *a = queries[j], *b = ptrs[r];
          const double w = want[j * kRows + r] = dot_f64(a, b, n);
          const double e = bound[j * kRows + r] = static_cast<double>(n) * 0x1p-23 * abs_dot_f64(a, b, n);
          EXPECT_LE(std::fabs(p.lane_dot(a, b, n) - w), e) << at(j, r);
          EXPECT_LE(std::fabs(p.ranking.one(a, b, n) - w), e) << at(j, r);
          EXPECT_LE(std::fabs(many[r] - w), e) << at(j, r);
          const double norms = std::sqrt(dot_f64(a, a, n) * dot_f64(b, b, n));
          const double cos_bound = static_cast<double>(n + 8) * 0x1p-51 *
                                   (norms > 0.0 ? abs_dot_f64(a, b, n) / norms + 1.0 : 1.0);
          EXPECT_NEAR(p.precise_cosine(a, b, n), cosine_f64(a, b, n), cos_bound) << at(j, r);
        }
      }
      // Only the block depends on how many queries it is given.
      for (size_t nq = 1; nq <= LANE_DOT_QUERIES; ++nq) {
        std::vector<float> block(nq * kRows);
        p.lane_dot_block(queries, nq, flat.data(), n, kRows, n, block.data(), kRows);
        for (size_t j = 0; j < nq; ++j)
          for (size_t r = 0; r < kRows; ++r)
            EXPECT_LE(std::fabs(block[j * kRows + r] - want[j * kRows + r]), bound[j * kRows + r])
                << at(j, r) << " nq " << nq;
      }
    }
  }
}

// The scan's similarity, from the public entries as the scan calls them (records in blocks, their
// inverse norms, one query's similarities at a time), is (1 + cosine) / 2 of the f64 cosine
// within the f32 sums' error, and exactly 1 between two zero vectors and 1/2 between a zero and a
// non-zero vector.
TEST(DistanceKernels, ScanSimilarityIsTheF64Cosine) {
  constexpr size_t kRows = 23;
  std::mt19937 rng(31);
  for (const size_t n : {1u, 7u, 16u, 33u, 300u, 1536u, 4096u}) {
    std::vector<std::vector<float>> rows;
    for (size_t r = 0; r < kRows; ++r) rows.push_back(r % 7 == 2 ? filled(n, 0.0f) : random_vector(n, rng));
    std::vector<float> flat, inv(kRows);
    for (size_t r = 0; r < kRows; ++r) {
      flat.insert(flat.end(), rows[r].begin(), rows[r].end());
      inv[r] = vector_inverse_norm(rows[r].data(), n);
    }
    for (size_t qi = 0; qi < kRows; qi += 4) {
      const float* q = rows[qi].data();
      std::vector<float> sims(kRows);
      lane_dot_block(&q, 1, flat.data(), n, kRows, n, sims.data(), kRows);
      similarities_from_dots(sims.data(), vector_inverse_norm(q, n), inv.data(), kRows, sims.data());
      for (size_t r = 0; r < kRows; ++r) {
        const float* v = rows[r].data();
        const bool q_zero = qi % 7 == 2, v_zero = r % 7 == 2;
        const std::string at = "n " + std::to_string(n) + " query " + std::to_string(qi) + " row " + std::to_string(r);
        if (q_zero || v_zero) {
          EXPECT_EQ(sims[r], q_zero && v_zero ? 1.0f : 0.5f) << at;
          continue;
        }
        const double norms = std::sqrt(dot_f64(q, q, n) * dot_f64(v, v, n));
        const double bound = static_cast<double>(n) * 0x1p-23 * (abs_dot_f64(q, v, n) / norms + 1.0) + 0x1p-22;
        EXPECT_NEAR(sims[r], (1.0 + cosine_f64(q, v, n)) / 2.0, bound) << at;
      }
    }
  }
}

// ---- Bit identity between the paths of the bit-stable order -------------------------------------

// Every CPU level gives the portable level's bits, and a pair scored inside a block of several
// queries and records gets the bits of the pair alone, for lengths on and off the vector width.
// The ranking kernel's batch gives the bits of its single call on the same level.
TEST(DistanceKernels, PathsAndBlocksAgreeToTheBit) {
  std::mt19937 rng(5);
  const auto levels = levels_here();
  const KernelPaths& portable = *kernel_paths::paths_for(CpuLevel::Portable);
  for (const size_t n : lengths()) {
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
    std::vector<const float*> rows(kRecords);
    for (size_t r = 0; r < kRecords; ++r) rows[r] = records.data() + r * n;
    std::vector<float> alone(kQueries * kRecords);
    for (size_t q = 0; q < kQueries; ++q)
      for (size_t r = 0; r < kRecords; ++r) {
        alone[q * kRecords + r] = portable.lane_dot(qs[q], rows[r], n);
        ASSERT_EQ(lane_dot(qs[q], rows[r], n), alone[q * kRecords + r]) << "n " << n;
      }
    for (const Level& level : levels) {
      const KernelPaths& p = *level.paths;
      for (size_t q = 0; q < kQueries; ++q)
        for (size_t r = 0; r < kRecords; ++r)
          ASSERT_EQ(p.lane_dot(qs[q], rows[r], n), alone[q * kRecords + r]) << level.name << " n " << n;
      for (size_t nq = 1; nq <= kQueries; ++nq) {
        std::vector<float> block(kQueries * kRecords);
        p.lane_dot_block(qs, nq, records.data(), n, kRecords, n, block.data(), kRecords);
        for (size_t q = 0; q < nq; ++q)
          for (size_t r = 0; r < kRecords; ++r)
            ASSERT_EQ(block[q * kRecords + r], alone[q * kRecords + r])
                << level.name << " n " << n << " nq " << nq << " record " << r;
      }
      std::vector<float> many(kRecords);
      p.ranking.many(qs[0], rows.data(), kRecords, n, many.data());
      for (size_t r = 0; r < kRecords; ++r) ASSERT_EQ(many[r], p.ranking.one(qs[0], rows[r], n)) << level.name;
    }
  }
}

// Every level's vectorised similarities give the portable level's bits, special values included,
// whatever their place relative to the vector width, and are never NaN.
TEST(DistanceKernels, SimilaritiesAgreeToTheBit) {
  const std::vector<float> specials = {0.0f, -0.0f, 1.0f, -1.0f, 1e-30f, 1e30f, kNaN, kInf};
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
  const KernelPaths& portable = *kernel_paths::paths_for(CpuLevel::Portable);
  for (const float inv_q : {1.0f, 0.25f, kInf, 0.0f, kNaN}) {
    std::vector<float> want(dots.size());
    portable.similarities(dots.data(), inv_q, norms.data(), dots.size(), want.data());
    for (const Level& level : levels_here()) {
      std::vector<float> got(dots.size());
      level.paths->similarities(dots.data(), inv_q, norms.data(), dots.size(), got.data());
      for (size_t i = 0; i < dots.size(); ++i) {
        EXPECT_FALSE(std::isnan(got[i])) << level.name << " inv_q " << inv_q << " pair " << i;
        EXPECT_EQ(got[i], want[i]) << level.name << " inv_q " << inv_q << " pair " << i;
      }
    }
  }
}

// ---- The one inverse-norm rule ------------------------------------------------------------------

// +infinity for a zero squared norm, 0 for an overflowing one, 1/|v| rounded once otherwise. The
// scan keeps the side of a vector too small to have an f32 norm (its squares underflow), and the
// graph ranks a pair whose ranking distance is not finite as unrelated, 0.5, never NaN.
TEST(InverseNorm, OneRuleForTheScanAndTheGraph) {
  struct Case {
    const char* name;
    std::vector<float> v;
    float inverse;
    float graph;  // ranking distance from the query below, when the rule decides it
  };
  const std::vector<float> q = {10.0f, 10.0f, 10.0f, 10.0f};
  const float half_inv_q = 0.5f * vector_inverse_norm(q.data(), q.size());
  for (const Case& c : {Case{"zero", filled(4, 0.0f), kInf, 0.5f},
                        Case{"squares_underflow", filled(4, 1e-30f), kInf, 0.5f},
                        Case{"squares_overflow_and_so_does_the_dot", filled(4, 1e38f), 0.0f, 0.5f},
                        Case{"three_four", {3.0f, 4.0f, 0.0f, 0.0f}, 0.2f, kNaN}}) {
    EXPECT_EQ(vector_inverse_norm(c.v.data(), c.v.size()), c.inverse) << c.name;
    const float ranked = hnsw::ranking_distance(ranking_dot().one(q.data(), c.v.data(), q.size()), half_inv_q,
                                                vector_inverse_norm(c.v.data(), c.v.size()));
    EXPECT_TRUE(std::isfinite(ranked)) << c.name;
    if (!std::isnan(c.graph)) {
      EXPECT_EQ(ranked, c.graph) << c.name;
    }
  }
  // The scan: a tiny vector against one of the same or the opposite direction.
  EXPECT_EQ(cosine(filled(4, 1e-30f), filled(4, 2.0f)), 0.0);
  EXPECT_EQ(cosine(filled(4, 1e-30f), filled(4, -2.0f)), 2.0);
}

}  // namespace
}  // namespace trelm
