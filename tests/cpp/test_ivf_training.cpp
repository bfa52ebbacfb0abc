// k-means of the IVF index: progress lines, convergence, reseeding, exact f32 means, and results
// that do not depend on the number of threads.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "test_ivf_support.hpp"

namespace trelm {
namespace {

using namespace ivf_test;

// Starts from IvfConfig::configured(nlist, 1) and overrides only the iteration cap and the
// tolerance. The tests below pass a tolerance of -1 so that no diff can fall under it, and
// training runs every iteration it is allowed.
IvfConfig config_of(uint64_t nlist, uint64_t max_iterations, float tolerance) {
  IvfConfig c = IvfConfig::configured(nlist, 1);
  c.max_iterations = max_iterations;
  c.tolerance = tolerance;
  return c;
}

// Each call builds its own generator from seed, so two calls with the same seed make the same
// draws. It returns the captured standard output split into lines, the form the progress
// assertions compare.
std::vector<std::string> train_lines(IvfIndex& index, const FloatRows& sample, uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  ::testing::internal::CaptureStdout();
  index.train(sample, rng);
  return lines_of(::testing::internal::GetCapturedStdout());
}

// Centroids are stored flat, with centroid c in components c*dimension up to (c+1)*dimension. For
// example, with dimension 2, centroid 1 is elements 2 and 3.
std::vector<float> centroid(const IvfIndex& index, uint64_t c) {
  const auto all = index.centroids();
  return {all.begin() + static_cast<ptrdiff_t>(c * index.dimension()),
          all.begin() + static_cast<ptrdiff_t>((c + 1) * index.dimension())};
}

// The single centroid starts on one of the two rows, so the first mean (1, 0) moves it by 1
// whichever row was drawn. The second iteration recomputes the same mean, and its diff of 0 is
// under the tolerance 0.001, so training stops long before the cap of 20.
TEST(IvfKmeans, TwoPointsMoveOnceThenConverge) {
  IvfIndex index(config_of(1, 20, 0.001f));
  const auto lines = train_lines(index, float_rows({{0.0f, 0.0f}, {2.0f, 0.0f}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"IVF: Training 1 centroids on 2 vectors...", "  -> Iteration 1: diff = 1.0000",
                                             "  -> Iteration 2: diff = 0.0000", "  -> Converged."}));
  ASSERT_TRUE(index.trained());
  EXPECT_EQ(centroid(index, 0), (std::vector<float>{1.0f, 0.0f}));
}

// Every row goes to centroid 0 (all distances tie) and the other clusters are reseeded with the
// same row: nothing moves beyond the rounding of the mean.
TEST(IvfKmeans, IdenticalRowsConvergeInTheFirstIteration) {
  const std::vector<float> row = {0.5f, -1.25f, 3.0f, 7.5f, 0.1f, 2.0f, -0.3f, 1.0f};
  // The default configuration trains 100 centroids, as the header line shows.
  IvfIndex index(IvfConfig::default_index());
  const auto lines = train_lines(index, float_rows(Rows(50, row)));
  EXPECT_EQ(lines, (std::vector<std::string>{"IVF: Training 100 centroids on 50 vectors...",
                                             "  -> Iteration 1: diff = 0.0000", "  -> Converged."}));
  const auto mean = centroid(index, 0);
  // Centroid 0 is a computed mean of 50 equal rows, so it is checked to a relative 1e-5. Centroids
  // 1 to 99 are reseeded copies of the row, so they must match it exactly.
  for (size_t j = 0; j < row.size(); ++j) EXPECT_NEAR(mean[j], row[j], 1e-5f * std::abs(row[j]));
  for (uint64_t c = 1; c < 100; ++c) EXPECT_EQ(centroid(index, c), row) << c;
}

TEST(IvfKmeans, WithoutConvergenceRunsExactlyMaxIterations) {
  const auto sample = float_rows(hnsw_test::random_rows(300, 8, 3));
  auto never = [](IvfConfig c) {
    c.tolerance = -1.0f;
    return c;
  };
  // The default configuration stops after 20 iterations and configured(100, 10) after 10. A cap of
  // 0 prints only the header line and still leaves the index trained.
  const struct {
    IvfConfig config;
    size_t iterations;
  } cases[] = {{never(IvfConfig::default_index()), 20}, {never(IvfConfig::configured(100, 10)), 10},
               {config_of(5, 0, -1.0f), 0},             {config_of(5, 3, -1.0f), 3}};
  for (const auto& c : cases) {
    IvfIndex index(c.config);
    const auto lines = train_lines(index, sample);
    // There is one header line plus one line per iteration and no "Converged." line, since a
    // tolerance of -1 is never met.
    ASSERT_EQ(lines.size(), 1 + c.iterations);
    for (size_t t = 1; t <= c.iterations; ++t)
      EXPECT_EQ(lines[t].rfind("  -> Iteration " + std::to_string(t) + ": diff = ", 0), 0u) << lines[t];
    EXPECT_TRUE(index.trained());
  }
}

// More centroids than rows: the initial draws repeat rows; only the lowest-numbered copy of a row
// receives it, and every other centroid is reseeded, in centroid order, from the same generator.
TEST(IvfKmeans, MoreCentroidsThanRowsReseedsTheEmptyOnes) {
  const Rows rows = {{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 4.0f, 0.0f, 0.0f}};
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    // rng drives training, while replay, seeded alike, repeats its draws to predict the result:
    // six initial picks first, then one pick for each centroid left empty, in centroid order.
    std::mt19937_64 rng(seed), replay(seed);
    std::uniform_int_distribution<uint64_t> pick(0, 1);
    uint64_t initial[6];
    for (auto& r : initial) r = pick(replay);
    std::vector<std::vector<float>> expected(6);
    bool seen[2] = {false, false};
    // A row is at distance 0 from each centroid that copies it, and ties go to the lowest index,
    // so only the first copy receives the row and keeps it as its mean.
    for (int c = 0; c < 6; ++c) {
      const uint64_t r = initial[c];
      if (!seen[r]) expected[c] = rows[r];
      seen[r] = true;
    }
    // A row whose copy was never drawn joins centroid 0, the nearest of the others (all ties).
    if (!seen[0] || !seen[1]) {
      // If only one row was drawn, both rows join centroid 0, and the mean of (1, 0, 0, 0) and (0,
      // 4, 0, 0) is (0.5, 2, 0, 0).
      expected[0] = {0.5f, 2.0f, 0.0f, 0.0f};
    }
    for (auto& e : expected)
      if (e.empty()) e = rows[pick(replay)];

    // One iteration with a tolerance of -1 yields exactly one assignment and one update step.
    IvfIndex index(config_of(6, 1, -1.0f));
    ::testing::internal::CaptureStdout();
    index.train(float_rows(rows), rng);
    const auto lines = lines_of(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(lines.front(), "IVF: Training 6 centroids on 2 vectors...");
    for (uint64_t c = 0; c < 6; ++c) EXPECT_EQ(centroid(index, c), expected[c]) << "seed " << seed << " centroid " << c;
  }
}

// The mean is the f32 sum in row order times the f32 reciprocal of the count, not a division.
TEST(IvfKmeans, MeanIsTheSumTimesTheReciprocal) {
  const Rows rows = {{3.02332592f, 1.86260211f, 6.69746017f}, {9.99040508f, 3.87910748f, 3.96767473f},
                     {1.46755886f, 3.45560741f, 9.35539055f}};
  std::vector<float> expected(3), divided(3);
  // expected multiplies the running f32 sum by the f32 reciprocal of 3, while divided uses a true
  // division. The ASSERT_NE guards that these rows really make the two differ.
  const float inv = 1.0f / 3.0f;
  for (int j = 0; j < 3; ++j) {
    float s = 0.0f;
    for (const auto& r : rows) s += r[j];
    expected[j] = s * inv;
    divided[j] = s / 3.0f;
  }
  ASSERT_NE(expected, divided) << "the rows no longer tell the two apart";
  IvfIndex index(config_of(1, 1, -1.0f));
  train_lines(index, float_rows(rows));
  EXPECT_EQ(centroid(index, 0), expected);
}

// k-means written out plainly, one kernel call per row and centroid, drawing from the generator
// in the same order: training must give exactly its centroids, whatever it skips to get there.
std::vector<float> plain_kmeans(const Rows& rows, uint64_t nlist, uint64_t iterations, std::mt19937_64& rng) {
  const uint64_t n = rows.size(), dim = rows[0].size();
  // Row indices are drawn uniformly over 0..n-1. rows must be non-empty, because dim reads
  // rows[0].
  std::uniform_int_distribution<uint64_t> pick(0, n - 1);
  std::vector<std::vector<float>> c(nlist);
  // The initial centroids are nlist draws taken in centroid order, the first use of the generator.
  for (auto& x : c) x = rows[pick(rng)];
  const auto l2 = [&](const std::vector<float>& a, const std::vector<float>& b) {
    return static_cast<float>(l2sq_f32(a.data(), b.data(), dim));
  };
  for (uint64_t t = 0; t < iterations; ++t) {
    std::vector<std::vector<float>> sums(nlist, std::vector<float>(dim, 0.0f));
    std::vector<uint64_t> counts(nlist, 0);
    for (const auto& r : rows) {
      float best = std::numeric_limits<float>::max();
      uint64_t b = 0;
      for (uint64_t k = 0; k < nlist; ++k)
        if (const float d = l2(r, c[k]); d < best) best = d, b = k;
      ++counts[b];
      // Sums accumulate in f32 in row order, the order the trained means must reproduce bit for
      // bit.
      for (uint64_t j = 0; j < dim; ++j) sums[b][j] += r[j];
    }
    for (uint64_t k = 0; k < nlist; ++k) {
      if (counts[k] == 0) {
        // An empty cluster takes a fresh random row. These draws happen after every row of the
        // iteration is assigned, one per empty centroid in index order.
        sums[k] = rows[pick(rng)];
      } else {
        const float inv = 1.0f / static_cast<float>(counts[k]);
        for (auto& x : sums[k]) x *= inv;
      }
    }
    // New centroids replace the old ones only after the full pass, so every assignment in one
    // iteration sees the previous centroids.
    c = std::move(sums);
  }
  std::vector<float> flat;
  for (const auto& x : c) flat.insert(flat.end(), x.begin(), x.end());
  return flat;
}

TEST(IvfKmeans, MatchesPlainKmeansBitForBit) {
  Rows clustered = hnsw_test::clustered_rows(20, 100, 40, 0.3f, 17);
  // Repeated rows tie exactly at every centroid.
  for (size_t i = 0; i < 200; i += 3) clustered[i + 1] = clustered[i];
  const struct {
    const char* name;
    Rows rows;
    uint64_t nlist;
  } cases[] = {{"clustered", clustered, 30},
               {"more centroids than clusters of rows", hnsw_test::clustered_rows(6, 10, 24, 0.01f, 18), 50},
               {"1536 components", hnsw_test::random_rows(300, 1536, 19), 9}};
  for (const auto& c : cases) {
    // replay uses seed 5, the seed train_lines is given below, so both sides draw the same
    // indices.
    std::mt19937_64 replay(5);
    IvfIndex index(config_of(c.nlist, 8, -1.0f));
    train_lines(index, float_rows(c.rows), 5);
    const auto want = plain_kmeans(c.rows, c.nlist, 8, replay);
    ASSERT_EQ(index.centroids().size(), want.size()) << c.name;
    // memcmp compares bits, so even -0 against 0 would fail, which is stricter than float
    // equality.
    EXPECT_EQ(std::memcmp(index.centroids().data(), want.data(), want.size() * sizeof(float)), 0) << c.name;
  }
}

TEST(IvfKmeans, ResultDoesNotDependOnTheThreadCount) {
  // 70 components: the column blocks of the sums do not divide it evenly.
  const auto sample = float_rows(hnsw_test::clustered_rows(12, 250, 70, 0.5f, 11));
  auto run = [&](int threads) {
    IvfIndex index(config_of(16, 6, -1.0f));
    // The arena caps the threads the training may use. Runs with 1 and 8 threads must give
    // identical centroid bits and identical progress lines, printed diffs included.
    tbb::task_arena arena(threads);
    std::vector<std::string> lines;
    arena.execute([&] { lines = train_lines(index, sample, 99); });
    return std::make_pair(std::vector<float>(index.centroids().begin(), index.centroids().end()), lines);
  };
  const auto one = run(1), many = run(8);
  ASSERT_EQ(one.first.size(), many.first.size());
  EXPECT_EQ(std::memcmp(one.first.data(), many.first.data(), one.first.size() * sizeof(float)), 0);
  EXPECT_EQ(one.second, many.second);
}

TEST(IvfKmeans, NothingToTrainChangesNothing) {
  const struct {
    const char* name;
    uint64_t nlist;
    FloatRows sample;
  } cases[] = {{"empty sample", 4, FloatRows{}},
               {"no partitions", 0, float_rows({{1.0f, 2.0f}})},
               {"nlist above the limit", IVF_MAX_NLIST + 1, float_rows({{1.0f, 2.0f}})}};
  for (const auto& c : cases) {
    IvfIndex index(config_of(c.nlist, 5, 0.001f));
    // Each case must print nothing, not even the header line, and leave the index untrained with
    // no centroids.
    EXPECT_TRUE(train_lines(index, c.sample).empty()) << c.name;
    EXPECT_FALSE(index.trained()) << c.name;
    EXPECT_TRUE(index.centroids().empty()) << c.name;
  }
}

TEST(IvfKmeans, RowsOfAnotherLengthAreLeftOut) {
  FloatRows sample = float_rows({{1.0f, 0.0f}, {3.0f, 0.0f}});
  // The three-component row is left out, so the header counts 3 vectors: the two-component rows 1,
  // 3 and 5.
  sample.add_row(std::vector<float>{9.0f, 9.0f, 9.0f});
  sample.add_row(std::vector<float>{5.0f, 0.0f});
  IvfIndex index(config_of(1, 1, 0.001f));
  const auto lines = train_lines(index, sample);
  EXPECT_EQ(lines.front(), "IVF: Training 1 centroids on 3 vectors...");
  EXPECT_EQ(index.dimension(), 2u);
  // The expected mean is the sum 9 times the f32 reciprocal of 3, matching the mean rule tested
  // above.
  EXPECT_EQ(centroid(index, 0), (std::vector<float>{9.0f * (1.0f / 3.0f), 0.0f}));
}

}  // namespace
}  // namespace trelm
