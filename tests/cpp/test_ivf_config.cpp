// config.json: the exact text of the two configurations in use, float layout, reading back, and
// the texts that are not a configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "index/ivf/ivf_config.hpp"

namespace trelm {
namespace {

// The exact text to_json gives for default_index; the tests below build their variants from it by
// single substitutions, so its spacing, member order and line breaks must match the writer byte
// for byte.
const char* const kDefaultJson =
    "{\n"
    "  \"nlist\": 100,\n"
    "  \"nprobe\": 10,\n"
    "  \"max_iterations\": 20,\n"
    "  \"tolerance\": 0.001,\n"
    "  \"hnsw_config\": {\n"
    "    \"m\": 16,\n"
    "    \"m_max\": 16,\n"
    "    \"m_max0\": 32,\n"
    "    \"ef_construction\": 200,\n"
    "    \"ef_search\": 50,\n"
    "    \"ml\": 0.36067376,\n"
    "    \"use_quantization\": false\n"
    "  }\n"
    "}";

// Replaces only the first occurrence of `from` and records a failure naming it when it is absent,
// so a pattern that no longer matches the written text is reported by name.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Checks both the text and the stored bits: the JSON fixes what is written, the bit patterns fix
// the exact f32 values default_index holds.
TEST(IvfConfigJson, DefaultIndexIsByteExact) {
  const IvfConfig c = IvfConfig::default_index();
  EXPECT_EQ(c.to_json(), kDefaultJson);
  EXPECT_EQ(std::bit_cast<uint32_t>(c.tolerance), 0x3A83126Fu);
  EXPECT_EQ(std::bit_cast<uint32_t>(c.hnsw_config.ml), 0x3EB8AA3Bu);
}

// configured(nlist, nprobe) changes those two and max_iterations (20 to 10); UINT64_MAX shows
// nprobe is written as the full unsigned decimal, and configured(0, 0) keeps a zero nlist rather
// than refusing it.
TEST(IvfConfigJson, ConfiguredDiffersOnlyInItsArgumentsAndIterations) {
  std::string expected = replaced(kDefaultJson, "\"nlist\": 100", "\"nlist\": 7");
  expected = replaced(expected, "\"nprobe\": 10", "\"nprobe\": 18446744073709551615");
  expected = replaced(expected, "\"max_iterations\": 20", "\"max_iterations\": 10");
  EXPECT_EQ(IvfConfig::configured(7, UINT64_MAX).to_json(), expected);
  EXPECT_EQ(IvfConfig::configured(0, 0).nlist, 0u);
}

// Shortest digits that read back as the same f32, plain for decimal exponents -6..12, else with e.
TEST(IvfConfigJson, FloatsTakeTheirShortestForm) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.001f, "0.001"},         {0.36067376f, "0.36067376"}, {16.0f, "16.0"},
      {0.0f, "0.0"},             {-0.0f, "-0.0"},             {1e-5f, "0.00001"},
      {1e-6f, "0.000001"},       {1e-7f, "1e-7"},             {1.5e-7f, "1.5e-7"},         {1234567.9f, "1234567.9"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e13"},            {3.4028235e38f, "3.4028235e38"},
      {-2.5f, "-2.5"},           {0.1f, "0.1"},
  };
  // Each value goes into tolerance, must appear verbatim on its member line, and must read back to
  // the same bits, which tells -0.0 apart from 0.0.
  for (const auto& c : cases) {
    IvfConfig cfg;
    cfg.tolerance = c.value;
    const std::string json = cfg.to_json();
    EXPECT_NE(json.find(std::string("\"tolerance\": ") + c.text + ",\n"), std::string::npos) << c.text << "\n" << json;
    const auto back = IvfConfig::from_json(json);
    ASSERT_TRUE(back) << c.text << ": " << back.error().full();
    EXPECT_EQ(std::bit_cast<uint32_t>(back->tolerance), std::bit_cast<uint32_t>(c.value)) << c.text;
  }
}

// Every field is moved off its default: ml is overridden after with_m derives it, m_max0 stays at
// with_m's 2 * 5 = 10, and 1e-30 falls outside the plain range, so it takes the exponent form.
TEST(IvfConfigJson, RoundTripsEveryField) {
  IvfConfig c = IvfConfig::configured(65536, 3);
  c.max_iterations = 0;
  c.tolerance = 1e-30f;
  c.hnsw_config = HnswConfig::with_m(5, 40, 9);
  c.hnsw_config.use_quantization = true;
  c.hnsw_config.ml = 0.5f;
  const auto back = IvfConfig::from_json(c.to_json());
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, c);
  // Layout is free on reading: the same members compact and reordered.
  const auto compact = IvfConfig::from_json(
      R"({"hnsw_config":{"use_quantization":true,"ml":0.5,"ef_search":9,"ef_construction":40,)"
      R"("m_max0":10,"m_max":5,"m":5},"tolerance":1e-30,"max_iterations":0,"nprobe":3,"nlist":65536})");
  // The compact text must equal the same configuration, so reading depends on neither whitespace
  // nor member order.
  ASSERT_TRUE(compact) << compact.error().full();
  EXPECT_EQ(*compact, c);
}

// The cases show from_json needs exactly the written members, whole non-negative integers within
// u64, finite non-null floats within f32, booleans as literals, an object where one is nested, and
// nothing after the closing brace.
TEST(IvfConfigJson, RefusesWhatIsNotTheConfiguration) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut short", std::string(kDefaultJson).substr(0, 40)},
      {"not an object", "[1, 2]"},
      {"trailing garbage", std::string(kDefaultJson) + "x"},
      {"missing member", replaced(kDefaultJson, "  \"nprobe\": 10,\n", "")},
      {"extra member", replaced(kDefaultJson, "\"nprobe\": 10,", "\"nprobe\": 10, \"extra\": 1,")},
      {"extra nested member", replaced(kDefaultJson, "\"m\": 16,", "\"m\": 16, \"n\": 1,")},
      {"negative integer", replaced(kDefaultJson, "\"nlist\": 100", "\"nlist\": -1")},
      {"fractional integer", replaced(kDefaultJson, "\"nlist\": 100", "\"nlist\": 100.5")},
      {"integer beyond u64", replaced(kDefaultJson, "\"nlist\": 100", "\"nlist\": 18446744073709551616")},
      {"string for a number", replaced(kDefaultJson, "\"nprobe\": 10", "\"nprobe\": \"10\"")},
      {"null float", replaced(kDefaultJson, "0.001", "null")},
      {"float beyond f32", replaced(kDefaultJson, "0.001", "1e39")},
      {"number for a boolean", replaced(kDefaultJson, "false", "0")},
      {"nested not an object", replaced(kDefaultJson, "\"hnsw_config\": {", "\"hnsw_config\": 1, \"x\": {")},
  };
  for (const auto& c : cases) EXPECT_FALSE(IvfConfig::from_json(c.text)) << c.name;
}

}  // namespace
}  // namespace trelm
