#pragma once
// The seed of the graphs that tests build, so that a failure whose cause lies in the random
// levels or insertion order can be replayed. It is TRELM_TEST_SEED when that is set, else a fresh
// one per process; every test that seeds a graph names it in its failure messages, and running
// again with TRELM_TEST_SEED set to it draws the same levels and orders (the interleaving of
// parallel insertions is still the threads').
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/seeding.hpp"

namespace trelm::testing {

inline uint64_t graph_seed() {
  static const uint64_t seed = [] {
    if (const char* text = std::getenv("TRELM_TEST_SEED")) {
      uint64_t v = 0;
      const char* end = text + std::strlen(text);
      const auto [p, ec] = std::from_chars(text, end, v);
      if (ec == std::errc() && p == end && p != text) return v;
      ADD_FAILURE() << "TRELM_TEST_SEED is not a decimal 64-bit number: \"" << text << "\"";
    }
    return os_seed();
  }();
  return seed;
}

// For SCOPED_TRACE, or a fixture's ::testing::ScopedTrace member.
inline std::string graph_seed_note() {
  const std::string s = std::to_string(graph_seed());
  return "graph seed " + s + " (TRELM_TEST_SEED=" + s + " replays it)";
}

}  // namespace trelm::testing
