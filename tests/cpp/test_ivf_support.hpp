#pragma once
// Shared by the IVF tests: stores, data and the test seed come from the HNSW test support; here
// seeded indexes, the captured output lines and the check that every record sits in exactly one
// partition.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "index/ivf/ivf_index.hpp"
#include "test_hnsw_support.hpp"

namespace trelm::ivf_test {

using hnsw_test::graph_seed;
using hnsw_test::graph_seed_note;
using hnsw_test::Rows;
using hnsw_test::TestStore;

// An untrained index whose placement orders and partition graphs follow the test seed.
inline IvfIndex seeded_index(const IvfConfig& c) {
  IvfIndex index(c);
  index.seed_draws(graph_seed());
  return index;
}

inline FloatRows float_rows(const Rows& rows) {
  FloatRows out;
  for (const auto& r : rows) out.add_row(r);
  return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Trains quietly (the progress lines are the k-means tests' business).
inline void train_quietly(IvfIndex& index, const FloatRows& sample, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  ::testing::internal::CaptureStdout();
  index.train(sample, rng);
  ::testing::internal::GetCapturedStdout();
}

// Every record 0..n-1 is a node of exactly the partition partition_of names, and of no other.
inline void expect_each_placed_once(const IvfIndex& index, uint64_t n) {
  uint64_t total = 0;
  for (uint64_t p = 0; p < index.partition_count(); ++p) total += index.partition(p).size();
  EXPECT_EQ(total, n);
  for (uint64_t id = 0; id < n; ++id) {
    const auto p = index.partition_of(id);
    ASSERT_TRUE(p) << id;
    EXPECT_TRUE(index.partition(*p).contains(id)) << id;
  }
}

}  // namespace trelm::ivf_test
