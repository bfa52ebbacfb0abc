/*
 * Checks the auto-tuner's steps. It reads total RAM in gigabytes from meminfo-style text, falling
 * back to 4 GB when no usable MemTotal line exists. It picks an index mode from the vector count
 * and RAM. It prints a RAM figure in shortest decimal form. The parameterised cases call
 * parse_meminfo_gb on text directly, while system_ram_gb is run against a missing path and a real
 * file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/auto_tune/auto_tuner.hpp"
#include "temp_dir.hpp"

namespace trelm {
namespace {

// One meminfo input, the gigabytes expected from it, and the name that becomes the generated
// test's suffix.
struct MeminfoCase {
  const char* name;
  std::string text;
  double gb;
};

class AutoTunerMeminfo : public ::testing::TestWithParam<MeminfoCase> {};

// Exact equality holds because each expected value is kB divided by 1024 twice, e.g. 16384000 /
// 1048576 = 15.625, which a double holds exactly.
TEST_P(AutoTunerMeminfo, ReadsFirstUsableMemTotal) { EXPECT_EQ(parse_meminfo_gb(GetParam().text), GetParam().gb); }

INSTANTIATE_TEST_SUITE_P(
    Lines, AutoTunerMeminfo,
    ::testing::Values(
        MeminfoCase{"plain", "MemTotal:       16384000 kB\nMemFree: 1 kB\n", 15.625},
        MeminfoCase{"crlf_and_last_line_without_newline", "Foo: 1\r\nMemTotal: 8388608 kB", 8.0},
        MeminfoCase{"glued_number_skipped_for_later_line", "MemTotal:16384000 kB\nMemTotal: 1048576 kB\n", 1.0},
        MeminfoCase{"negative_skipped", "MemTotal: -5 kB\n", 4.0},
        MeminfoCase{"separators_skipped", "MemTotal: 16,384,000 kB\nMemTotal: 1.5 kB\n", 4.0},
        MeminfoCase{"plus_sign_accepted", "MemTotal: +1048576\n", 1.0},
        MeminfoCase{"overflow_skipped", "MemTotal: 18446744073709551616 kB\n", 4.0},
        MeminfoCase{"u64_max", "MemTotal: 18446744073709551615 kB\n", 18446744073709551615.0 / 1024.0 / 1024.0},
        MeminfoCase{"unicode_space_separates", "MemTotal:\u00a02097152 kB\n", 2.0},
        MeminfoCase{"must_begin_the_line", " MemTotal: 2097152 kB\n", 4.0},
        MeminfoCase{"one_token", "MemTotal:\n", 4.0},
        MeminfoCase{"invalid_utf8", "MemTotal: 2097152 kB\n\xff\n", 4.0},
        MeminfoCase{"empty", "", 4.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoTuner, MissingMeminfoFallsBackToFourGb) {
  EXPECT_EQ(system_ram_gb("/nonexistent/meminfo"), 4.0);
  testing::TempDir dir;
  std::ofstream(dir / "meminfo") << "MemTotal:       33554432 kB\n";
  // 33554432 kB / 1048576 = 32 GB, so a readable file overrides the fallback.
  EXPECT_EQ(system_ram_gb((dir / "meminfo").c_str()), 32.0);
}

TEST(AutoTuner, ThresholdsOnBothSidesOfEightGb) {
  // 49999 vectors stay Flat even with 64 GB. From 50000 vectors, 8 GB or more picks Hnsw and
  // anything below picks Sq8, as DEFAULT_RAM_GB does.
  EXPECT_EQ(select_index_mode(49999, 64.0), IndexMode::Flat);
  EXPECT_EQ(select_index_mode(50000, 8.0), IndexMode::Hnsw);
  EXPECT_EQ(select_index_mode(50000, 7.999), IndexMode::Sq8);
  EXPECT_EQ(select_index_mode(50000, DEFAULT_RAM_GB), IndexMode::Sq8);
}

TEST(AutoTuner, RamIsPrintedShortestWithoutExponent) {
  // Integers print without a decimal point, and very large or very small values are written out in
  // full rather than in exponent form.
  EXPECT_EQ(format_ram_gb(4.0), "4");
  EXPECT_EQ(format_ram_gb(15.625), "15.625");
  EXPECT_EQ(format_ram_gb(0.1), "0.1");
  EXPECT_EQ(format_ram_gb(1e21), "1000000000000000000000");
  EXPECT_EQ(format_ram_gb(1e-7), "0.0000001");
}

}  // namespace
}  // namespace trelm
