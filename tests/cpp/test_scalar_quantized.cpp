/*
 * Tests an 8-bit scalar quantizer and the vector store built on it. The quantizer is trained as
 * per-component minimum and maximum and saved as scalar_quantizer.bin. The store writes
 * sq8_vectors.bin as a 24-byte header followed by one code byte per component per record. Adds
 * wait in a buffer until an explicit or automatic flush writes them and maps the file, and only
 * then can search answer for a non-empty store. reference_search re-scores the file's bytes one
 * record at a time and sorts them, giving a bit-exact expected result for the parallel scan.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "core/le_codec.hpp"
#include "core/types/scalar_quantizer.hpp"
#include "core/zero_norm.hpp"
#include "storage/sq/scalar_quantized_storage.hpp"
#include "temp_dir.hpp"

namespace trelm {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Appends each vector as its own row, so rows may differ in length; that is how the
// ragged-training case is built.
FloatRows rows_of(const std::vector<std::vector<float>>& vs) {
  FloatRows r;
  for (const auto& v : vs) r.add_row(v);
  return r;
}

// A vector of dim zeros with v at position i; i must be below dim.
std::vector<float> axis(size_t dim, size_t i, float v = 1.0f) {
  std::vector<float> x(dim, 0.0f);
  x[i] = v;
  return x;
}

// Vectors around a few centres, so that training ranges are realistic and scores spread.
std::vector<std::vector<float>> clustered(size_t n, size_t dim, uint32_t seed) {
  // A fixed seed makes the data, and so the trained ranges and expected rankings, the same on
  // every run.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(5, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = g(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < dim; ++j) out[i][j] = centres[i % 5][j] + 0.3f * g(rng);
  return out;
}

// Used to check that NaN is skipped in training and codes to 0.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// The quantizer

TEST(ScalarQuantizerTrain, RefusesEmptyOrRaggedTraining) {
  // No rows at all is an error, unlike rows of length zero.
  auto none = ScalarQuantizer::train(FloatRows{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Training data required for scalar quantization");
  auto ragged = ScalarQuantizer::train(rows_of({{1, 2, 3}, {1, 2, 3, 4}}));
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().message(), "Inconsistent dimensions in training data");
}

TEST(ScalarQuantizerTrain, TakesPerComponentBoundsIgnoringNaN) {
  // Component 1 is NaN in two rows, so its bounds both come from the single 5; component 2 is
  // constant at -2, so its range is zero.
  auto q = ScalarQuantizer::train(rows_of({{1, kNaN, -2}, {3, 5, -2}, {-1, kNaN, -2}}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->dimension, 3u);
  EXPECT_EQ(q->min, (std::vector<float>{-1, 5, -2}));
  EXPECT_EQ(q->max, (std::vector<float>{3, 5, -2}));
  // Zero-length rows train a quantizer of dimension 0 instead of failing.
  auto empty_rows = ScalarQuantizer::train(rows_of({{}, {}}));
  ASSERT_TRUE(empty_rows);
  EXPECT_EQ(empty_rows->dimension, 0u);
  EXPECT_TRUE(empty_rows->min.empty());
}

// An input value and the code component 0 must get for it, where component 0 was trained on 0 and
// 1.
struct CodeCase {
  float value;
  uint8_t code;
};
// Makes gtest name each instance by its value in failure output.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.value; }


class ScalarQuantizerCodes : public ::testing::TestWithParam<CodeCase> {};

// One component trained on 0 and 1, another on the constant 4.
TEST_P(ScalarQuantizerCodes, CodesSaturateAndConstantComponentsCodeZero) {
  // With component 0 spanning 0..1 the code is value × 255 cut toward zero, so 0.5 gives 127.5 and
  // then 127.
  auto q = ScalarQuantizer::train(rows_of({{0, 4}, {1, 4}}));
  ASSERT_TRUE(q);
  // 99 is a sentinel: an output byte that quantize left unwritten would not match the expected
  // code.
  uint8_t out[2] = {99, 99};
  const float v[2] = {GetParam().value, GetParam().value};
  q->quantize(v, out);
  EXPECT_EQ(out[0], GetParam().code) << GetParam().value;
  EXPECT_EQ(out[1], 0) << "a constant component codes 0 whatever the value";
  // A zero-range component gives back its minimum, here 4, whatever the code.
  EXPECT_EQ(q->dequantize(out[1], 1), 4.0f);
}

// Out-of-range values and infinities saturate at 0 or 255, and NaN codes 0.
INSTANTIATE_TEST_SUITE_P(Values, ScalarQuantizerCodes,
                         ::testing::Values(CodeCase{0.5f, 127}, CodeCase{1.0f, 255}, CodeCase{0.0f, 0},
                                           CodeCase{-3.0f, 0}, CodeCase{7.0f, 255}, CodeCase{kNaN, 0},
                                           CodeCase{std::numeric_limits<float>::infinity(), 255},
                                           CodeCase{-std::numeric_limits<float>::infinity(), 0}));

TEST(ScalarQuantizerDequantize, FollowsTheF32Formula) {
  auto q = ScalarQuantizer::train(rows_of({{-0.7f}, {2.3f}}));
  ASSERT_TRUE(q);
  for (int c = 0; c < 256; ++c) {
    // The expectation follows the same float operations in the same order, so exact equality is
    // expected for all 256 codes.
    const float expected = (static_cast<float>(c) / 255.0f) * (2.3f - -0.7f) + -0.7f;
    EXPECT_EQ(q->dequantize(static_cast<uint8_t>(c), 0), expected) << c;
  }
  // The two end codes must give back the trained bounds exactly.
  EXPECT_EQ(q->dequantize(0, 0), -0.7f);
  EXPECT_EQ(q->dequantize(255, 0), 2.3f);
}

// ---------------------------------------------------------------------------------------------
// scalar_quantizer.bin

ScalarQuantizer small_quantizer() { return *ScalarQuantizer::train(rows_of({{1.5f, -2, 0}, {3, 4, 0.25f}})); }

// The expected bytes are written by hand: a u64 count, the minimums, a u64 count, the maximums,
// then the u64 dimension; for dimension 3 that is 8+12+8+12+8 = 48 bytes.
TEST(ScalarQuantizerFile, LayoutIsLengthPrefixedListsThenDimension) {
  ByteWriter w;
  w.u64(3);
  for (float x : {1.5f, -2.0f, 0.0f}) w.f32(x);
  w.u64(3);
  for (float x : {3.0f, 4.0f, 0.25f}) w.f32(x);
  w.u64(3);
  EXPECT_EQ(small_quantizer().to_bytes(), w.data());

  auto q128 = ScalarQuantizer::train(rows_of({std::vector<float>(128, 1.0f)}));
  // 1048 = 3 × 8 for the u64 fields plus 2 × 128 × 4 for the floats.
  EXPECT_EQ(q128->to_bytes().size(), 1048u);
}

TEST(ScalarQuantizerFile, RoundTripsExactly) {
  const auto q = small_quantizer();
  // The second argument is the dimension the caller expects; the round trip must keep the bounds
  // bit for bit.
  auto back = ScalarQuantizer::from_bytes(q.to_bytes(), 3);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->min, q.min);
  EXPECT_EQ(back->max, q.max);
  EXPECT_EQ(back->dimension, 3u);
}

TEST(ScalarQuantizerFile, EveryTruncationIsReportedAsDamage) {
  const auto bytes = small_quantizer().to_bytes();
  // Each prefix shorter than the full encoding, the empty one included, must fail and state its
  // own length.
  for (size_t len = 0; len < bytes.size(); ++len) {
    auto q = ScalarQuantizer::from_bytes(std::span(bytes).first(len), 3);
    ASSERT_FALSE(q) << len;
    EXPECT_EQ(q.error().message(), "scalar_quantizer.bin is damaged: it ends after " + std::to_string(len) + " bytes");
  }
}

// One corruption: 8 bytes overwritten at offset, then parsed against expected_dimension.
struct DamageCase {
  const char* name;
  size_t offset;  // of the 8 bytes to overwrite: u64 fields at 0 (minimums), 20 (maximums), 40 (dimension)
  uint64_t value;
  uint64_t expected_dimension;
  const char* message;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }


class ScalarQuantizerDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ScalarQuantizerDamage, NamesTheDamagedField) {
  const auto& c = GetParam();
  auto bytes = small_quantizer().to_bytes();
  // memcpy stores value in the host's byte order; the offsets in the cases assume the low bytes
  // come first.
  std::memcpy(bytes.data() + c.offset, &c.value, 8);
  auto q = ScalarQuantizer::from_bytes(bytes, c.expected_dimension);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), std::string("scalar_quantizer.bin is damaged: ") + c.message);
}

// 2^62 floats would need 4 × 2^62 = 2^64 bytes, one past what a u64 can hold.
constexpr uint64_t kHuge = uint64_t{1} << 62;

INSTANTIATE_TEST_SUITE_P(
    Fields, ScalarQuantizerDamage,
    ::testing::Values(
        DamageCase{"minimums_short", 0, 2, 3, "it holds 2 minimums for dimension 3"},
        DamageCase{"minimums_huge", 0, kHuge, 3, "it holds 4611686018427387904 minimums for dimension 3"},
        // A store that claims a huge dimension matching a huge length: bounded by the bytes there.
        DamageCase{"huge_and_expected", 0, kHuge, kHuge, "it ends after 48 bytes"},
        DamageCase{"maximums_long", 20, 4, 3, "it holds 4 maximums for dimension 3"},
        DamageCase{"maximums_huge", 20, ~uint64_t{0}, 3, "it holds 18446744073709551615 maximums for dimension 3"},
        DamageCase{"dimension_field", 40, 7, 3, "its dimension field is 7, expected 3"},
        DamageCase{"other_store_dimension", 40, 3, 2, "it holds 3 minimums for dimension 2"},
        // Values: a quantizer holding them would make every score NaN.
        DamageCase{"minimum_nan", 8, 0x7FC00000, 3, "minimum 0 is not a finite number"},
        DamageCase{"maximum_inf", 32, uint64_t{0xFF800000} << 32, 3, "maximum 2 is not a finite number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScalarQuantizerDamageTail, TrailingBytesAreDamage) {
  auto bytes = small_quantizer().to_bytes();
  // A single byte past a valid encoding is enough to fail.
  bytes.push_back(0);
  auto q = ScalarQuantizer::from_bytes(bytes, 3);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "scalar_quantizer.bin is damaged: 1 bytes follow its end");
}

// ---------------------------------------------------------------------------------------------
// The store

// Every record scored one after another straight from the file's bytes, then a stable sort by
// descending score (NaN last), cut to k.
std::vector<SearchHit> reference_search(const std::filesystem::path& dir, const ScalarQuantizer& qz,
                                        std::span<const float> query, uint64_t k, const LiveSet* live = nullptr) {
  // The file is a 24-byte header followed by dim code bytes per record.
  const auto file = read_file(dir / "sq8_vectors.bin");
  const uint64_t dim = qz.dimension;
  // The record count comes from the file size, not the header, and integer division drops a
  // partial record: 24 + 33·128 + 64 bytes at dim 128 gives 33.
  const uint64_t n = (file.size() - 24) / dim;
  float qq = 0.0f;
  for (float x : query) qq += x * x;
  const float qn = std::sqrt(qq);
  std::vector<SearchHit> hits;
  std::vector<float> v(dim);
  for (uint64_t r = 0; r < n; ++r) {
    if (live && !live->contains(r)) continue;
    // Each byte is decoded with its own component's range before any arithmetic, matching what the
    // store scores.
    for (uint64_t j = 0; j < dim; ++j) v[j] = qz.dequantize(file[24 + r * dim + j], j);
    float dot = 0.0f, vv = 0.0f;
    // Only the common prefix of query and record enters the dot product, while the query norm
    // covers the whole query, so extra query components lower every score.
    for (uint64_t j = 0; j < std::min<uint64_t>(dim, query.size()); ++j) dot += query[j] * v[j];
    for (float x : v) vv += x * x;
    const float vn = std::sqrt(vv);
    // A norm under ZERO_NORM on either side gives a score of exactly 0 instead of a division by a
    // near-zero norm.
    hits.push_back({r, (qn < ZERO_NORM || vn < ZERO_NORM) ? 0.0f : dot / (qn * vn)});
  }
  // Hits are pushed in index order, so the stable sort leaves tied scores in ascending index
  // order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return score_greater(a.score, b.score); });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Scores are compared as bit patterns, so NaN matches NaN and any difference in the last bit
// fails, which a float EXPECT_EQ would not allow.
void expect_same_hits(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].index, want[i].index) << what << " rank " << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << what << " rank " << i;
  }
}


// Each test gets a fresh temporary directory that holds the store's two files.
class Sq8Store : public ::testing::Test {
 protected:
  static constexpr uint64_t kDim = 128;
  // Creation must succeed; the store is moved out of the result.
  ScalarQuantizedStorage make(const std::vector<std::vector<float>>& training, uint64_t dim = kDim) {
    auto s = ScalarQuantizedStorage::create(dir.path(), dim, rows_of(training));
    EXPECT_TRUE(s) << s.error().full();
    return std::move(*s);
  }
  // A store of 128 dimensions trained on [-1, 1] in every component.
  ScalarQuantizedStorage unit_store() {
    // Two training rows set every component's range to [-1, 1].
    return make({std::vector<float>(kDim, -1.0f), std::vector<float>(kDim, 1.0f)});
  }
  TempDir dir;
};

// After create the vector file holds only a header with the dimension, kind 1 and count 0.
TEST_F(Sq8Store, CreateWritesQuantizerAndBareHeader) {
  auto s = unit_store();
  EXPECT_EQ(read_file(dir / "scalar_quantizer.bin"), s.quantizer().to_bytes());
  VectorFileHeader h;
  h.dimension = kDim;
  h.kind = 1;
  const auto header = h.encode();
  EXPECT_EQ(read_file(dir / "sq8_vectors.bin"), std::vector<unsigned char>(header.begin(), header.end()));
  EXPECT_EQ(s.count(), 0u);
  EXPECT_EQ(s.dimension(), kDim);
  EXPECT_TRUE(ScalarQuantizedStorage::exists(dir.path()));
}

// A new quantizer over an empty store replaces the file whole (a new file renamed over the old),
// so a crash in the middle of the write leaves the old quantizer, never a truncated one. A second
// name for the old file keeps seeing the old bytes only if the file was not rewritten in place.
TEST_F(Sq8Store, NewQuantizerReplacesTheFileWhole) {
  // The store made here is destroyed at the end of the statement, after its quantizer's bytes are
  // copied.
  const auto old_bytes = unit_store().quantizer().to_bytes();
  // The hard link shares the file's contents; if create rewrote the file in place, the link would
  // show the new bytes.
  std::filesystem::create_hard_link(dir / "scalar_quantizer.bin", dir / "old_quantizer");
  auto s = make({std::vector<float>(kDim, -2.0f), std::vector<float>(kDim, 2.0f)});
  EXPECT_EQ(read_file(dir / "scalar_quantizer.bin"), s.quantizer().to_bytes());
  EXPECT_EQ(read_file(dir / "old_quantizer"), old_bytes);
  std::vector<std::string> names;
  // The listing also shows that no temporary file is left behind after the replacement.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"old_quantizer", "scalar_quantizer.bin", "sq8_vectors.bin"}));
}

TEST_F(Sq8Store, AddsNumberFromZeroAndLandAsCodesAtFlush) {
  auto s = unit_store();
  std::vector<std::vector<float>> vs = {axis(kDim, 0), axis(kDim, 1, -1.0f), std::vector<float>(kDim, 0.5f)};
  for (uint64_t i = 0; i < vs.size(); ++i) {
    // Indices are handed out from 0 in the order of the adds.
    auto idx = s.add(vs[i]);
    ASSERT_TRUE(idx) << idx.error().full();
    EXPECT_EQ(*idx, i);
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "sq8_vectors.bin"), 24u) << "adds wait in the buffer";
  ASSERT_TRUE(s.flush());
  const auto file = read_file(dir / "sq8_vectors.bin");
  ASSERT_EQ(file.size(), 24u + 3 * kDim);
  // The record count sits at offset 8 of the header.
  uint64_t count;
  std::memcpy(&count, file.data() + 8, 8);
  EXPECT_EQ(count, 3u);
  for (size_t i = 0; i < vs.size(); ++i) {
    std::vector<uint8_t> codes(kDim);
    s.quantizer().quantize(vs[i], codes.data());
    EXPECT_TRUE(std::equal(codes.begin(), codes.end(), file.begin() + 24 + i * kDim)) << i;
    // After a flush, codes(i) reads record i from the mapped file, and it must match the bytes on
    // disk.
    EXPECT_TRUE(std::equal(codes.begin(), codes.end(), s.codes(i))) << i;
  }
  // -1 -> 0, 0 -> 127 (127.5 cut toward zero), 1 -> 255, 0.5 -> 191 (191.25)
  EXPECT_EQ(file[24 + 0], 255);
  // Component 1 of record 0 is 0, halfway along [-1, 1].
  EXPECT_EQ(file[24 + 1], 127);
  EXPECT_EQ(file[24 + kDim + 1], 0);
  // Record 2's component 0 is 0.5: (0.5 + 1) / 2 × 255 = 191.25, cut to 191.
  EXPECT_EQ(file[24 + 2 * kDim], 191);

  // A vector of the wrong length is refused without taking an index.
  auto wrong = s.add(std::vector<float>(5, 1.0f));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Vector dimension 5 doesn't match expected 128");
  EXPECT_EQ(s.count(), 3u);
}

TEST_F(Sq8Store, SearchEdgeCases) {
  auto s = unit_store();
  // An empty store answers with no hits even though nothing is mapped yet.
  auto empty = s.search(axis(kDim, 0), 10);
  ASSERT_TRUE(empty) << "an empty store answers without a map";
  EXPECT_TRUE(empty->empty());

  // Records 1 and 3 are copies, so they tie; record 2 points the other way.
  for (const auto& v : {axis(kDim, 1), axis(kDim, 0), axis(kDim, 0, -1.0f), axis(kDim, 0)}) ASSERT_TRUE(s.add(v));
  // With records added but not flushed, search fails instead of scoring only some records.
  auto unflushed = s.search(axis(kDim, 0), 10);
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().message(), "No mmap available");
  ASSERT_TRUE(s.flush());

  // k = 0 gives no hits.
  EXPECT_TRUE(s.search(axis(kDim, 0), 0)->empty());
  auto all = s.search(axis(kDim, 0), 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // Records 1 and 3 equal the query and tie, so they come first in ascending index order; record 0
  // is orthogonal and record 2 opposite.
  EXPECT_EQ((*all)[0].index, 1u);
  EXPECT_EQ((*all)[1].index, 3u);
  EXPECT_EQ((*all)[0].score, (*all)[1].score);
  EXPECT_EQ((*all)[2].index, 0u);
  EXPECT_EQ((*all)[3].index, 2u);
  EXPECT_LT((*all)[3].score, -0.9f) << "SQ8 scores are plain cosines in -1..1";

  // A zero query scores every record 0, so the top 3 are indices 0, 1 and 2.
  auto zero = s.search(std::vector<float>(kDim, 0.0f), 3);
  ASSERT_TRUE(zero);
  ASSERT_EQ(zero->size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*zero)[i].score, 0.0f);
    EXPECT_EQ((*zero)[i].index, i) << "equal scores by ascending index";
  }

  // A query far shorter than the floor of a zero vector, but not zero, is scored by its direction:
  // the same bits as the unit query it is a power-of-two multiple of.
  auto tiny = s.search(axis(kDim, 0, 0x1p-80f), 100);
  ASSERT_TRUE(tiny);
  expect_same_hits(*tiny, *all, "query of norm 2^-80");
}

TEST_F(Sq8Store, NaNScoresRankAfterEveryNumber) {
  // Component 0 spans 0..1e30: a record at the top of it overflows the dot product with a large
  // query (inf / inf = NaN), while the others score 0.
  std::vector<float> lo(kDim, 0.0f), hi(kDim, 1.0f);
  // Component 0 is trained on 0..1e30, so a record coded at its top decodes to about 1e30.
  hi[0] = 1e30f;
  auto s = make({lo, hi});
  std::vector<float> big = axis(kDim, 1), plain = axis(kDim, 1);
  big[0] = 1e30f;
  // Records 0 and 2 carry the huge component, and records 1 and 3 are plain unit vectors.
  for (const auto& v : {big, plain, big, plain}) ASSERT_TRUE(s.add(v));
  ASSERT_TRUE(s.flush());
  std::vector<float> q = axis(kDim, 1);
  q[0] = 1e30f;
  // At each k the hits are a prefix of 1, 3, 0, 2: the two finite scores, then the two NaNs in
  // index order.
  for (uint64_t k : {1u, 2u, 3u, 4u}) {
    auto hits = s.search(q, k);
    ASSERT_TRUE(hits);
    const std::vector<uint64_t> order = {1, 3, 0, 2};
    ASSERT_EQ(hits->size(), k);
    for (uint64_t i = 0; i < k; ++i) {
      EXPECT_EQ((*hits)[i].index, order[i]) << "k=" << k;
      EXPECT_EQ(std::isnan((*hits)[i].score), i >= 2);
    }
  }
}

TEST_F(Sq8Store, FlushesItselfOnceTheBufferPassesNinetyPercent) {
  // 4915 records of 1536 bytes stay under 7,549,747 bytes; the 4916th passes it.
  const uint64_t dim = 1536;
  auto s = make({std::vector<float>(dim, 0.0f), std::vector<float>(dim, 1.0f)}, dim);
  const std::vector<float> v(dim, 0.25f);
  for (int i = 0; i < 4915; ++i) ASSERT_TRUE(s.add(v));
  // Below the threshold nothing has reached the file yet.
  EXPECT_EQ(std::filesystem::file_size(dir / "sq8_vectors.bin"), 24u);
  ASSERT_TRUE(s.add(v));
  // The add that crosses the threshold writes all 4916 buffered records, its own included.
  EXPECT_EQ(std::filesystem::file_size(dir / "sq8_vectors.bin"), 24u + 4916u * dim);
  const auto head = read_file(dir / "sq8_vectors.bin");
  uint64_t count;
  std::memcpy(&count, head.data() + 8, 8);
  EXPECT_EQ(count, 4916u) << "the header follows the records";
  // Search succeeds without an explicit flush because the automatic flush also mapped the file.
  auto hits = s.search(v, 1);
  ASSERT_TRUE(hits) << "and the map too";
}

// A flush that fails inside add takes the add's record back: the count and the file agree, and
// the next add reuses the index.
TEST_F(Sq8Store, FailedAddWithdrawsItsRecord) {
  const uint64_t dim = 1536;
  auto s = make({std::vector<float>(dim, 0.0f), std::vector<float>(dim, 1.0f)}, dim);
  const std::vector<float> v(dim, 0.5f);
  // The buffer is left one add short of an automatic flush.
  for (int i = 0; i < 4915; ++i) ASSERT_TRUE(s.add(v));

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of ending the
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;  // writes past 1 MiB fail with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // This add crosses the threshold, and its flush has to write about 7.5 MB past the 1 MiB limit.
  auto failed = s.add(v);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  // The operating system's error code is carried in the returned error.
  EXPECT_EQ(failed.error().os_code(), EFBIG);
  EXPECT_EQ(s.count(), 4915u);
  // With the limit restored, the 4915 earlier records are still buffered and a flush writes them.
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(std::filesystem::file_size(dir / "sq8_vectors.bin"), 24u + 4915u * dim);
  std::vector<float> w(dim, 0.5f);
  w[0] = 1.0f;
  // A vector different from v gets the index the failed add gave back.
  auto next = s.add(w);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 4915u);
  ASSERT_TRUE(s.flush());
  auto hits = s.search(w, 3);
  ASSERT_TRUE(hits);
  // Agreement with the sequential scan of the file shows the withdrawn record left no bytes
  // behind.
  expect_same_hits(*hits, reference_search(dir.path(), s.quantizer(), w, 3), "after the withdrawn record");
}

TEST_F(Sq8Store, ReopensWithItsQuantizerAndContinuesNumbering) {
  const auto vs = clustered(300, kDim, 11);
  std::vector<SearchHit> before;
  ScalarQuantizer trained;
  {
    // The store is destroyed at the end of this block, before the same files are reopened.
    auto s = make(vs);
    for (const auto& v : vs) ASSERT_TRUE(s.add(v));
    ASSERT_TRUE(s.flush());
    before = *s.search(vs[7], 20);
    // The quantizer is copied out so its bounds can be compared after reopening.
    trained = s.quantizer();
  }
  auto s = ScalarQuantizedStorage::open_existing(dir.path(), kDim);
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->count(), 300u);
  EXPECT_EQ(s->quantizer().min, trained.min);
  EXPECT_EQ(s->quantizer().max, trained.max);
  auto after = s->search(vs[7], 20);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ((*after)[i].index, before[i].index);
    // The reopened store decodes the same bytes with the same bounds, so scores must be equal
    // exactly.
    EXPECT_EQ((*after)[i].score, before[i].score);
  }
  auto idx = s->add(vs[0]);
  ASSERT_TRUE(idx);
  // Numbering resumes at the reopened count.
  EXPECT_EQ(*idx, 300u);
}

// A header that counts more records than the file holds: the records outside the map are
// skipped, one by one, and scored as usual otherwise.
TEST_F(Sq8Store, RecordsOutsideTheMapAreSkipped) {
  const auto vs = clustered(40, kDim, 3);
  {
    auto s = make(vs);
    // No explicit flush: the reopened count of 40 depends on the store writing its buffered
    // records when it is destroyed.
    for (const auto& v : vs) ASSERT_TRUE(s.add(v));
  }
  // Keeps 33 whole records and half of record 33, while the header still counts 40.
  std::filesystem::resize_file(dir / "sq8_vectors.bin", 24 + 33 * kDim + kDim / 2);
  auto s = ScalarQuantizedStorage::open_existing(dir.path(), kDim);
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->count(), 40u);
  auto hits = s->search(vs[0], 100);
  ASSERT_TRUE(hits);
  // Records 33 to 39 are not fully inside the file, so 33 hits remain.
  EXPECT_EQ(hits->size(), 33u);
  expect_same_hits(*hits, reference_search(dir.path(), s->quantizer(), vs[0], 100), "truncated");
}

TEST_F(Sq8Store, OpenExistingRefusesMissingMismatchedOrDamagedFiles) {
  EXPECT_FALSE(ScalarQuantizedStorage::exists(dir.path()));
  auto nothing = ScalarQuantizedStorage::open_existing(dir.path(), kDim);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "Failed to open sq8_vectors.bin");
  // A failed open must not leave an empty vector file that a later exists() would see.
  EXPECT_FALSE(std::filesystem::exists(dir / "sq8_vectors.bin")) << "reopening never creates";

  { auto s = unit_store(); }
  auto other_dim = ScalarQuantizedStorage::open_existing(dir.path(), 256);
  ASSERT_FALSE(other_dim);
  EXPECT_EQ(other_dim.error().message(), "Dimension mismatch: expected 256, found 128");

  const auto good = read_file(dir / "scalar_quantizer.bin");
  auto cut = good;
  // 1000 bytes is shorter than the 1048 that dimension 128 needs.
  cut.resize(1000);
  write_file(dir / "scalar_quantizer.bin", cut);
  auto truncated = ScalarQuantizedStorage::open_existing(dir.path(), kDim);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(),
            "scalar_quantizer.bin is damaged: it holds 1000 bytes, dimension 128 needs 1048");

  auto wrong_len = good;
  // Byte 520 = 8 + 4 × 128 is the low byte of the maximums count; 0x7F with the other bytes
  // unchanged gives 127 instead of 128.
  wrong_len[8 + 4 * 128] = 0x7F;  // the maximums' length
  write_file(dir / "scalar_quantizer.bin", wrong_len);
  auto damaged = ScalarQuantizedStorage::open_existing(dir.path(), kDim);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "scalar_quantizer.bin is damaged: it holds 127 maximums for dimension 128");

  std::filesystem::remove(dir / "scalar_quantizer.bin");
  // exists() requires both files, so losing the quantizer file alone is enough to make it false.
  EXPECT_FALSE(ScalarQuantizedStorage::exists(dir.path()));
  auto missing = ScalarQuantizedStorage::open_existing(dir.path(), kDim);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read scalar_quantizer.bin");
}

// create must never code new records with a quantizer other than the one of the records there.
struct RefusalCase {
  const char* name;
  uint64_t dimension;  // of the second create
  bool add_records;    // does the first store hold records?
  bool bad_magic;      // is the header of sq8_vectors.bin damaged afterwards?
  const char* message;  // nullptr: the file is reused
};
// Makes gtest name each instance by its case name.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }


class Sq8CreateOverExisting : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Sq8CreateOverExisting, RefusesWithoutTouchingAnyFile) {
  const auto& c = GetParam();
  // A local directory, since this suite does not use the Sq8Store fixture.
  TempDir dir;
  {
    auto s = ScalarQuantizedStorage::create(dir.path(), 128, rows_of({axis(128, 0), axis(128, 1, -1.0f)}));
    ASSERT_TRUE(s);
    // The two records reach the file when the store is destroyed at the end of the block.
    if (c.add_records) {
      ASSERT_TRUE(s->add(axis(128, 0)));
      ASSERT_TRUE(s->add(axis(128, 2)));
    }
  }
  if (c.bad_magic) {
    auto bytes = read_file(dir / "sq8_vectors.bin");
    // Overwrites the first byte of the vector file's magic number.
    bytes[0] = 'X';
    write_file(dir / "sq8_vectors.bin", bytes);
  }
  // Snapshots of both files, used to show that a refused create writes nothing.
  const auto quantizer_before = read_file(dir / "scalar_quantizer.bin");
  const auto vectors_before = read_file(dir / "sq8_vectors.bin");
  auto again = ScalarQuantizedStorage::create(dir.path(), c.dimension,
                                              rows_of({std::vector<float>(c.dimension, 5.0f)}));
  // The only accepted case: a sound header of the same dimension with no records, where the new
  // quantizer replaces the old and the count restarts at 0.
  if (!c.message) {
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->count(), 0u);
    EXPECT_EQ(read_file(dir / "scalar_quantizer.bin"), again->quantizer().to_bytes());
    return;
  }
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), c.message);
  EXPECT_EQ(read_file(dir / "scalar_quantizer.bin"), quantizer_before);
  EXPECT_EQ(read_file(dir / "sq8_vectors.bin"), vectors_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sq8CreateOverExisting,
    ::testing::Values(
        RefusalCase{"records", 128, true, false,
                    "sq8_vectors.bin already holds 2 vectors; reopen the database instead of training a new quantizer"},
        RefusalCase{"other_dimension", 256, false, false, "Dimension mismatch: expected 256, found 128"},
        RefusalCase{"damaged_header", 128, false, true, "Invalid magic number: expected 0x54724C6D, got 0x54724C58"},
        RefusalCase{"empty_file_is_reused", 128, false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sq8CreateErrors, TouchNoFile) {
  TempDir dir;
  // Each refusal here is reported before any file is written, so the directory stays empty.
  auto bad = ScalarQuantizedStorage::create(dir.path(), 128, FloatRows{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Training data required for scalar quantization");
  auto other = ScalarQuantizedStorage::create(dir.path(), 128, rows_of({std::vector<float>(64, 1.0f)}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Training vectors have dimension 64, expected 128");
  // 70000 is above the 65535 limit on the dimension.
  auto wide = ScalarQuantizedStorage::create(dir.path(), 70000, rows_of({std::vector<float>(70000, 1.0f)}));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "Dimension 70000 exceeds maximum 65535");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------------------------
// The parallel scan against a plain sequential one

struct ScanCase {
  const char* name;
  // Components per record; 200 is not a multiple of the 64-component tile.
  uint64_t dim;
  // Number of records; 13 is fewer than one SIMD group.
  uint64_t records;
  int64_t query_length_delta;  // query length = dim + delta
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }


class Sq8ScanMatchesSequential : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Sq8ScanMatchesSequential, ExactScoresAndOrder) {
  const auto& c = GetParam();
  TempDir dir;
  // Seed 21 for the records as well as the training rows, so both come from the same five centres.
  auto vs = clustered(c.records, c.dim, 21);
  // Exact copies scattered across chunks and SIMD groups tie to the last bit.
  for (uint64_t i : {3ull, 15ull, 16ull, 255ull, 256ull, 700ull, 1031ull})
    if (i < vs.size()) vs[i] = vs[1];
  // The store is trained on 200 vectors from the same generator, not on the records themselves.
  auto s = ScalarQuantizedStorage::create(dir.path(), c.dim, rows_of(clustered(200, c.dim, 21)));
  ASSERT_TRUE(s);
  for (const auto& v : vs) ASSERT_TRUE(s->add(v));
  ASSERT_TRUE(s->flush());

  auto query = vs[1];
  // A negative delta cuts the query short and a positive one pads it with 0.75, giving 78 and 168
  // components.
  query.resize(static_cast<size_t>(static_cast<int64_t>(c.dim) + c.query_length_delta), 0.75f);
  const uint64_t n = c.records;
  // k runs from 1 through the edges near 256 and n / 4 to n + 7, which must return all n records.
  for (uint64_t k : {uint64_t{1}, uint64_t{5}, uint64_t{10}, uint64_t{255}, uint64_t{256}, n / 4 - 1, n / 4,
                     n - 1, n, n + 7}) {
    auto got = s->search(query, k);
    ASSERT_TRUE(got);
    expect_same_hits(*got, reference_search(dir.path(), s->quantizer(), query, k), "k=" + std::to_string(k));
  }
  // Every third record counts as deleted, which puts gaps inside each chunk.
  LiveSet live;
  for (uint64_t i = 0; i < n; ++i)
    if (i % 3 != 0) live.insert(i);
  for (uint64_t k : {uint64_t{10}, n}) {
    auto got = s->search(query, k, &live);
    ASSERT_TRUE(got);
    expect_same_hits(*got, reference_search(dir.path(), s->quantizer(), query, k, &live),
                     "live k=" + std::to_string(k));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Sq8ScanMatchesSequential,
    ::testing::Values(ScanCase{"d128", 128, 1037, 0},
                      // 200 = three full tiles of 64 plus a tail of 8 components.
                      ScanCase{"d200_tail_tile", 200, 530, 0},
                      ScanCase{"short_query", 128, 300, -50},
                      ScanCase{"long_query", 128, 300, 40},
                      ScanCase{"fewer_than_a_simd_group", 128, 13, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Deleted records take no place in the top k, however well they score.
TEST_F(Sq8Store, DeletedRecordsTakeNoPlace) {
  auto s = unit_store();
  // Even records lie along axis 0 and score about 1; odd ones lie along axis 1 and score about 0.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(s.add(axis(kDim, i % 2)));
  ASSERT_TRUE(s.flush());
  LiveSet live;
  for (uint64_t i = 0; i < 600; ++i)
    if (i % 2 == 1 || i >= 590) live.insert(i);  // most axis-0 records are deleted
  auto hits = s.search(axis(kDim, 0), 8, &live);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 8u);
  // The five live axis-0 records lead in ascending index order, and the remaining places go to
  // axis-1 records.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*hits)[i].index, 590 + 2 * i);
  for (size_t i = 5; i < 8; ++i) EXPECT_EQ((*hits)[i].index % 2, 1u);
  LiveSet none;
  // An empty live set leaves nothing to return, whatever k is.
  EXPECT_TRUE(s.search(axis(kDim, 0), 5, &none)->empty());
}

}  // namespace
}  // namespace trelm
