/*
 * Exercises product quantization from codebook training through file layout, encoding, distance
 * tables and top-k search. Helpers build inputs by hand: Gaussian rows, rows made of a few exact
 * unit directions per sub-vector position, raw codebooks.bin bytes with chosen centroids, and
 * codes-file headers. A ProductQuantizer is either trained or parsed from codebook bytes. A
 * ProductQuantizedStorage pairs such codebooks with quantized_vectors.bin, which holds one byte
 * per sub-quantizer per record and whose header count changes only on flush. Tests on damaged or
 * mismatched files check the exact error message, and several also check that stdout and the
 * existing files stay untouched.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core/le_codec.hpp"
#include "storage/pq/product_quantized_storage.hpp"
#include "temp_dir.hpp"
#include "utils/quantization/product_quantizer.hpp"

namespace trelm {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Reads eight bytes at off in host byte order through memcpy, so unaligned offsets work; off + 8
// must stay within b.
uint64_t u64_at(const std::vector<unsigned char>& b, size_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

// Counterpart of u64_at: overwrites eight bytes at off in place, which is how tests corrupt chosen
// fields of a valid codebook file.
void put_u64(std::vector<unsigned char>& b, size_t off, uint64_t v) { std::memcpy(b.data() + off, &v, 8); }

// Uses VectorFileHeader::encode, so the expected bytes come from the same serialization the store
// writes; the tests treat the result as 24 bytes with the count at offset 8.
std::vector<unsigned char> header_bytes(uint32_t magic, uint16_t version, uint16_t dim, uint64_t count,
                                        uint16_t kind) {
  VectorFileHeader h;
  h.magic = magic;
  h.version = version;
  h.dimension = dim;
  h.count = count;
  h.kind = kind;
  auto a = h.encode();
  return {a.begin(), a.end()};
}

// Gives n rows of dim standard-normal floats. The same seed always gives the same rows, so a test
// can rebuild identical data or draw a different query with another seed.
FloatRows gaussian(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  FloatRows r;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < dim; ++j) r.push(g(rng));
    r.end_row();
  }
  return r;
}

// Vectors whose every sub-vector is one of `directions` unit vectors of that position: the
// structure a product quantizer can represent exactly.
struct Structured {
  std::vector<std::vector<float>> directions;  // [position * directions + d] -> d_sub values
  FloatRows rows;
};

// First draws m * directions random vectors of d_sub values, each divided by its own length. Then
// each row picks, independently for each of the m positions, one of that position's directions.
// For n = 600, m = 4, d_sub = 8 and directions = 12, each row has 32 values and at most 12
// distinct sub-vectors occur per position, far fewer than 256 centroids. The directions are drawn
// before any pick, so the same seed with a different n yields the same directions.
Structured structured(size_t n, size_t m, size_t d_sub, size_t directions, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  Structured s;
  for (size_t p = 0; p < m * directions; ++p) {
    std::vector<float> v(d_sub);
    float sq = 0;
    for (auto& x : v) {
      x = g(rng);
      sq += x * x;
    }
    for (auto& x : v) x /= std::sqrt(sq);
    s.directions.push_back(v);
  }
  // directions must be at least 1, because the upper bound directions - 1 is computed in size_t.
  std::uniform_int_distribution<size_t> pick(0, directions - 1);
  for (size_t i = 0; i < n; ++i) {
    for (size_t p = 0; p < m; ++p) s.rows.append(s.directions[p * directions + pick(rng)]);
    s.rows.end_row();
  }
  return s;
}

// A codebooks.bin written by hand: centroids given as {codebook, slot, values}, all others zero.
struct Centroid {
  uint64_t book, slot;
  std::vector<float> values;
};

// Writes the layout ProductQuantizer::from_bytes reads: four u64 fields (m, 256 centroids, d_sub,
// then m again as the codebook count), then for each codebook a u64 centroid count, and for each
// centroid a u64 value count followed by d_sub raw floats. The size is 32 + m * (8 + 256 * (8 + 4
// * d_sub)). For m = 1 and d_sub = 8 that is 32 + 8 + 256 * 40 = 10280, so centroid j's count sits
// at 40 + 40j and its values at 48 + 40j.
std::vector<unsigned char> codebook_bytes(uint64_t m, uint64_t d_sub, const std::vector<Centroid>& set) {
  std::vector<float> all(m * 256 * d_sub, 0.0f);
  // Centroids that are not named stay zero. book must be below m, slot below 256, and values no
  // longer than d_sub, because the copy is unchecked.
  for (const auto& c : set) std::copy(c.values.begin(), c.values.end(), all.begin() + (c.book * 256 + c.slot) * d_sub);
  ByteWriter w;
  w.u64(m);
  w.u64(256);
  w.u64(d_sub);
  w.u64(m);
  for (uint64_t i = 0; i < m; ++i) {
    w.u64(256);
    for (uint64_t j = 0; j < 256; ++j) {
      w.u64(d_sub);
      w.bytes(all.data() + (i * 256 + j) * d_sub, d_sub * 4);
    }
  }
  return w.take();
}

// Parses hand-made codebooks and records a test failure with the full error chain if they are
// refused.
ProductQuantizer quantizer_of(uint64_t m, uint64_t d_sub, const std::vector<Centroid>& set) {
  auto q = ProductQuantizer::from_bytes(codebook_bytes(m, d_sub, set));
  EXPECT_TRUE(q) << q.error().full();
  return std::move(*q);
}

// A store whose codebooks and codes are written by hand, so that every score is known.
ProductQuantizedStorage crafted_store(const TempDir& dir, uint64_t m, uint64_t d_sub, const std::vector<Centroid>& set,
                                      const std::vector<uint8_t>& codes) {
  // The codebooks are written first so that open_existing finds both files. The header declares
  // version 4, kind 2, dimension m * d_sub and count codes.size() / m, so codes must hold whole
  // records of m bytes.
  write_file(dir / "codebooks.bin", codebook_bytes(m, d_sub, set));
  const auto header = header_bytes(VECTOR_FILE_MAGIC, 4, static_cast<uint16_t>(m * d_sub), codes.size() / m, 2);
  std::vector<unsigned char> file(header.size() + codes.size());
  std::copy(header.begin(), header.end(), file.begin());
  // The codes follow the header directly, record after record.
  std::copy(codes.begin(), codes.end(), file.begin() + static_cast<std::ptrdiff_t>(header.size()));
  write_file(dir / "quantized_vectors.bin", file);
  // Opening with dimension m * d_sub matches both files, so a refusal here means the crafted bytes
  // themselves are inconsistent.
  auto s = ProductQuantizedStorage::open_existing(dir.path(), m * d_sub);
  EXPECT_TRUE(s) << s.error().full();
  return std::move(*s);
}

// std::getline drops a trailing newline without adding an empty line, so "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Keeps only the record indexes of the hits, in rank order, so a ranking can be compared without
// its scores.
std::vector<uint64_t> indexes(const std::vector<SearchHit>& hits) {
  std::vector<uint64_t> out;
  for (const auto& h : hits) out.push_back(h.index);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Shape and training

struct ShapeCase {
  // error is nullptr when shape_for must succeed with the given m and d_sub; otherwise it holds
  // the exact refusal message and m and d_sub are ignored.
  uint64_t dimension, m, d_sub;
  const char* error;
};

class PqShapeRule : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(PqShapeRule, ChoosesMOrRefuses) {
  const auto& c = GetParam();
  auto s = ProductQuantizer::shape_for(c.dimension);
  if (c.error) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  } else {
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->m, c.m);
    EXPECT_EQ(s->d_sub, c.d_sub);
  }
}

// In each accepted case m * d_sub equals the dimension, e.g. 1536 = 192 * 8 and 10 = 2 * 5. Test
// names are built from the dimension alone, so dimensions must stay unique across cases.
INSTANTIATE_TEST_SUITE_P(
    Dimensions, PqShapeRule,
    ::testing::Values(ShapeCase{1536, 192, 8, nullptr}, ShapeCase{4096, 512, 8, nullptr},
                      ShapeCase{100, 25, 4, nullptr}, ShapeCase{10, 2, 5, nullptr}, ShapeCase{8, 1, 8, nullptr},
                      ShapeCase{6, 1, 6, nullptr}, ShapeCase{1, 1, 1, nullptr}, ShapeCase{12, 3, 4, nullptr},
                      ShapeCase{130, 0, 0, "Dimension 130 must be divisible by m=32"},
                      ShapeCase{9, 0, 0, "Dimension 9 must be divisible by m=2"}),
    [](const auto& info) { return "d" + std::to_string(info.param.dimension); });

// Each refusal must happen before training prints its first progress line, which is why the
// captured stdout must be empty.
TEST(PqTraining, RefusalsPrintNothing) {
  struct Case {
    FloatRows rows;
    const char* error;
  };
  // One row with no values: the set is not empty but is zero-dimensional.
  FloatRows zero_dim;
  zero_dim.add_row({});
  FloatRows short_row = gaussian(2, 16, 1);
  // Two rows of 16 values followed by one of 15, so the third row, index 2, is the one named in
  // the error.
  short_row.add_row(std::vector<float>(15, 1.0f));
  Case cases[] = {{FloatRows{}, "Training vectors cannot be empty or zero-dimensional"},
                  {std::move(zero_dim), "Training vectors cannot be empty or zero-dimensional"},
                  {gaussian(3, 130, 1), "Dimension 130 must be divisible by m=32"},
                  {gaussian(3, 9, 1), "Dimension 9 must be divisible by m=2"},
                  {std::move(short_row), "Training vector 2 has dimension 15, expected 16"}};
  for (auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto q = ProductQuantizer::train(c.rows, 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), c.error);
    EXPECT_EQ(out, "");
  }
}

// Dimension 24 gives M=3 sub-quantizers of 8 values each, which fixes the header line and the
// count of five lines.
TEST(PqTraining, PrintsProgressLinesWholeAndInOrder) {
  ::testing::internal::CaptureStdout();
  auto q = ProductQuantizer::train(gaussian(300, 24, 2), 5);
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(q);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.front(), "Training Product Quantizer with M=3, K=256, D_sub=8");
  EXPECT_EQ(lines.back(), "Training complete!");
  // The middle lines are compared as a multiset, so each must appear whole and exactly once, but
  // their relative order is not checked.
  std::multiset<std::string> middle(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(middle, (std::multiset<std::string>{"Training sub-quantizer 1/3", "Training sub-quantizer 2/3",
                                                "Training sub-quantizer 3/3"}));
}

// The assignment step runs on the pool; the result must not depend on how many threads there are.
TEST(PqTraining, SeededRunIsTheSameOnOneThreadAndOnThePool) {
  const auto data = gaussian(2000, 32, 3);
  auto pooled = ProductQuantizer::train(data, 11);
  // The optional lets the single-thread result be built inside the scope that limits parallelism
  // and still be read after that limit ends.
  std::optional<Result<ProductQuantizer>> single;
  {
    // While this object lives, TBB uses at most one thread, so the assignment step runs
    // sequentially.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    single.emplace(ProductQuantizer::train(data, 11));
  }
  ASSERT_TRUE(pooled);
  ASSERT_TRUE(*single);
  // Comparing serialized codebooks checks every centroid bit for bit, not just approximately.
  EXPECT_EQ(pooled->to_bytes(), (*single)->to_bytes());
}

// One training vector: every seeding step after the first has total weight 0 and copies the
// point again; the cluster of the winning slot becomes the unit-length point and every other
// slot is reseeded, unscaled, with the point itself.
TEST(PqTraining, EmptyClustersAreReseededWithUnscaledPoints) {
  FloatRows one;
  std::vector<float> p(16);
  // Values run from -3.5 to 11.5 in steps of 1, so neither half of 8 values is zero and both have
  // a norm above 1.
  for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<float>(j) - 3.5f;
  one.add_row(p);
  // Sixteen values give two codebooks of 8, as asserted next, and each codebook sees only one half
  // of the single point.
  auto q = ProductQuantizer::train(one, 4);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->m(), 2u);
  for (uint64_t i = 0; i < 2; ++i) {
    const float* sub = p.data() + i * 8;
    float sq = -0.0f;
    for (int t = 0; t < 8; ++t) sq += sub[t] * sub[t];
    std::vector<float> unit(sub, sub + 8);
    // Normalising the half here with the same float steps gives the exact value a unit-length
    // centroid must equal, so std::equal can compare exactly.
    for (auto& x : unit) x /= std::sqrt(sq);
    int copies = 0, units = 0;
    for (uint64_t j = 0; j < 256; ++j) {
      const auto c = q->centroid(i, j);
      // Both halves have a norm above 1, so no centroid matches both the copy and the unit vector;
      // 255 copies plus 1 unit account for all 256 slots.
      if (std::equal(c.begin(), c.end(), sub)) ++copies;
      if (std::equal(c.begin(), c.end(), unit.begin())) ++units;
    }
    EXPECT_EQ(copies, 255) << "codebook " << i;
    EXPECT_EQ(units, 1) << "codebook " << i;
  }
}

// Sub-vectors drawn from a few exact directions per position: fewer distinct sub-vectors than
// centroids, so empty clusters recur in every iteration, and every code decodes to its vector.
TEST(PqTraining, ExactClusterStructureRoundTrips) {
  // 600 rows of 32 values: 4 positions of 8 values each, with 12 possible directions per position.
  const auto s = structured(600, 4, 8, 12, 9);
  auto q = ProductQuantizer::train(s.rows, 21);
  ASSERT_TRUE(q);
  // The serialized size must be what encoded_size predicts: 32 + 4 * (8 + 256 * 40) = 41024 bytes.
  EXPECT_EQ(q->to_bytes().size(), *ProductQuantizer::encoded_size(4, 8));
  const auto fresh = structured(50, 4, 8, 12, 9);  // same directions, new combinations
  for (const FloatRows* rows : {&s.rows, &fresh.rows}) {
    for (size_t i = 0; i < rows->size(); ++i) {
      auto code = q->encode(rows->row(i));
      ASSERT_TRUE(code);
      const auto back = q->decode(*code);
      ASSERT_EQ(back.size(), 32u);
      // Every decoded value must be within 1e-6 of the input, so every sub-vector that occurs must
      // have a centroid equal to it up to rounding.
      for (size_t j = 0; j < 32; ++j) ASSERT_NEAR(back[j], rows->row(i)[j], 1e-6f) << "row " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Nearest centroid and distance table, on codebooks chosen by hand

TEST(PqEncoding, FollowsSimilarityAndTieRules) {
  // Slots 3 and 7 hold the same direction, slot 9 a longer copy of another; the rest are zero.
  const auto q = quantizer_of(1, 2, {{0, 3, {1, 0}}, {0, 7, {1, 0}}, {0, 9, {0, 4}}});
  // Only slot 3 is non-zero: against (-1, 0) it scores -1 like every zero centroid.
  const auto lone = quantizer_of(1, 2, {{0, 3, {1, 0}}});
  struct Case {
    const ProductQuantizer* q;
    std::vector<float> v;
    uint8_t code;
  };
  // For (1, 1.01) slot 9 wins. Against (1, 0) the cosine is 1 / |v|, while against (0, 4) it is
  // 4.04 / (4 |v|) = 1.01 / |v|.
  for (const auto& c : {Case{&q, {2, 0}, 7},        // tie between equal centroids: the later one
                        Case{&q, {0, 0}, 0},        // a zero point is centroid 0
                        Case{&q, {0, 1e-11f}, 0},   // so is a point of norm below 1e-10
                        Case{&q, {0, 0.5f}, 9},     // cosine, not distance: length does not matter
                        Case{&q, {1, 1.01f}, 9},
                        Case{&lone, {1, 0}, 3},
                        Case{&lone, {-1, 0}, 255}}) {  // all tie at -1: the last slot wins
    // A code holds one byte per codebook; with m = 1 only byte 0 exists.
    auto code = c.q->encode(c.v);
    ASSERT_TRUE(code);
    EXPECT_EQ((*code)[0], c.code) << c.v[0] << "," << c.v[1];
  }
  // A one-value vector cannot be encoded against two-value codebooks, so encode checks the
  // dimension.
  EXPECT_FALSE(q.encode(std::vector<float>{1.0f}));
}

TEST(PqEncoding, DistanceTableHoldsNegatedSimilarities) {
  // Codebook 0 holds (1, 0) at slot 0 and (0, 2) at slot 1, and codebook 1 holds (3, 4) at slot 5.
  // Entry j * 256 + slot holds minus the dot product of query part j with that centroid, divided
  // by the length of the query part.
  const auto q = quantizer_of(2, 2, {{0, 0, {1, 0}}, {0, 1, {0, 2}}, {1, 5, {3, 4}}});
  const auto t = q.distance_table(std::vector<float>{2, 0, 0, 0});
  // Two codebooks times 256 slots give 512 entries.
  ASSERT_EQ(t.size(), 512u);
  EXPECT_EQ(t[0], -1.0f);      // -dot((2,0),(1,0)) / 2
  EXPECT_EQ(t[1], 0.0f);       // orthogonal
  EXPECT_EQ(t[2], 0.0f);       // zero centroid
  for (int j = 0; j < 256; ++j) EXPECT_EQ(t[256 + j], 0.0f) << "a zero query part adds nothing";
  const auto u = q.distance_table(std::vector<float>{0, 0, 0, 5});
  // For part (0, 5) and centroid (3, 4): -(0 * 3 + 5 * 4) / 5 = -4.
  EXPECT_EQ(u[256 + 5], -4.0f);  // an unscaled centroid scales its entry by its norm
  const auto short_query = q.distance_table(std::vector<float>{2});
  EXPECT_EQ(short_query, t) << "missing components count as zero";
  // Every part of a query of norm 2^-80 is below the floor of a zero part, yet the query is not
  // zero: it is taken by its direction, as the query of norm 2 it is a power-of-two multiple of.
  EXPECT_EQ(q.distance_table(std::vector<float>{0x1p-80f, 0, 0, 0}), t);
  // An all-zero query gives an all-zero table rather than dividing by a zero length.
  EXPECT_EQ(q.distance_table(std::vector<float>{0, 0, 0, 0}), std::vector<float>(512, 0.0f));
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(PqFiles, LayoutsByteForByte) {
  TempDir dir;
  const auto train = gaussian(400, 16, 5);
  // Dimension 16 gives two codebooks of 8 values, so each record takes 2 code bytes.
  auto s = ProductQuantizedStorage::create(dir.path(), train, 8);
  ASSERT_TRUE(s) << s.error().full();
  ASSERT_EQ(s->code_size(), 2u);

  const auto books = read_file(dir / "codebooks.bin");
  // 32 + 2 * (8 + 256 * 40) = 20528 bytes.
  ASSERT_EQ(books.size(), 32u + 2 * (8 + 256 * (8 + 4 * 8)));
  EXPECT_EQ(books, s->quantizer().to_bytes());
  EXPECT_EQ(u64_at(books, 0), 2u);
  EXPECT_EQ(u64_at(books, 8), 256u);
  EXPECT_EQ(u64_at(books, 16), 8u);
  EXPECT_EQ(u64_at(books, 24), 2u);
  // Walks the file in the layout codebook_bytes writes: a centroid count for each codebook, then
  // for each centroid its value count and 32 bytes of floats.
  size_t off = 32;
  for (uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(u64_at(books, off), 256u);
    off += 8;
    for (uint64_t j = 0; j < 256; ++j) {
      ASSERT_EQ(u64_at(books, off), 8u);
      EXPECT_EQ(std::memcmp(books.data() + off + 8, s->quantizer().centroid(i, j).data(), 32), 0);
      off += 8 + 32;
    }
  }

  // A fresh store's codes file holds only the header, with count 0 and kind 2.
  EXPECT_EQ(read_file(dir / "quantized_vectors.bin"), header_bytes(VECTOR_FILE_MAGIC, 4, 16, 0, 2));
  const auto data = gaussian(5, 16, 6);
  auto idx = s->add_batch(data);
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(u64_at(read_file(dir / "quantized_vectors.bin"), 8), 0u) << "the header count waits for a flush";
  ASSERT_TRUE(s->flush());
  // After the flush, the file is the header with count 5 followed by each row's code in insertion
  // order. add_batch must therefore produce exactly what encode gives for one row at a time.
  auto expected = header_bytes(VECTOR_FILE_MAGIC, 4, 16, 5, 2);
  for (size_t i = 0; i < data.size(); ++i) {
    const auto code = *s->quantizer().encode(data.row(i));
    expected.insert(expected.end(), code.begin(), code.end());
  }
  EXPECT_EQ(read_file(dir / "quantized_vectors.bin"), expected);
}

TEST(PqFiles, FullSizeDimension) {
  TempDir dir;
  auto s = ProductQuantizedStorage::create(dir.path(), gaussian(300, 1536, 7), 1);
  ASSERT_TRUE(s);
  // 1536 gives 192 codebooks of 8: 32 + 192 * (8 + 256 * 40) = 1967648 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir / "codebooks.bin"), 1967648u);
  EXPECT_EQ(s->code_size(), 192u);
  EXPECT_EQ(s->quantizer().d_sub(), 8u);
  ASSERT_TRUE(s->add_batch(gaussian(1000, 1536, 8)));
  ASSERT_TRUE(s->flush());
  const auto file = read_file(dir / "quantized_vectors.bin");
  // A 24-byte header plus 1000 records of 192 code bytes: 24 + 192000.
  ASSERT_EQ(file.size(), 192024u);
  EXPECT_EQ(std::vector<unsigned char>(file.begin(), file.begin() + 24), header_bytes(VECTOR_FILE_MAGIC, 4, 1536, 1000, 2));
}

TEST(PqFiles, ReopenGivesTheSameStore) {
  TempDir dir;
  const auto data = gaussian(700, 32, 10);
  const auto query = gaussian(1, 32, 11);
  std::vector<SearchHit> before;
  std::vector<unsigned char> books;
  {
    auto s = ProductQuantizedStorage::create(dir.path(), data, 3);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->add_batch(data));
    ASSERT_TRUE(s->flush());
    before = s->search(query.row(0), 50);
    books = s->quantizer().to_bytes();
    // These two records are flushed only by the destructor when the block ends; the reopened count
    // of 702 shows that this flush took place.
    ASSERT_TRUE(s->add_batch(gaussian(2, 32, 12)));  // left to the destructor's flush
  }
  EXPECT_TRUE(ProductQuantizedStorage::exists(dir.path()));
  auto s = ProductQuantizedStorage::open_existing(dir.path(), 32);
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->count(), 702u);
  EXPECT_EQ(s->quantizer().to_bytes(), books);
  // Limiting the search to indexes 0 to 699 hides the two later records, so the hits must equal
  // those taken before the records were added.
  LiveSet first_700;
  for (uint64_t i = 0; i < 700; ++i) first_700.insert(i);
  const auto after = s->search(query.row(0), 50, &first_700);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].index, before[i].index);
    EXPECT_EQ(after[i].score, before[i].score);
  }
  auto idx = s->add_batch(gaussian(2, 32, 13));
  ASSERT_TRUE(idx);
  // New indexes continue after the 702 records already counted.
  EXPECT_EQ(*idx, (std::vector<uint64_t>{702, 703}));

  // The stored codebooks have dimension 32 (m = 4, d_sub = 8) and are refused for 16, with the
  // reason as the second entry of the error chain.
  auto wrong = ProductQuantizedStorage::open_existing(dir.path(), 16);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Failed to load codebooks.bin");
  EXPECT_EQ(wrong.error().chain()[1], "Dimension mismatch: expected 16, found 32 (m=4, d_sub=8)");
}

TEST(PqFiles, UnwritableCodebooksStopCreateBeforeTheCodesFile) {
  TempDir dir;
  // A directory named codebooks.bin makes writing the codebooks fail with an OS error.
  std::filesystem::create_directory(dir / "codebooks.bin");
  auto s = ProductQuantizedStorage::create(dir.path(), gaussian(20, 16, 1), 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "Failed to save codebooks: Is a directory (os error 21)");
  // The codes file must not exist after the codebooks could not be saved.
  EXPECT_FALSE(std::filesystem::exists(dir / "quantized_vectors.bin"));
}

TEST(PqFiles, ExistsNeedsBothFiles) {
  TempDir dir;
  EXPECT_FALSE(ProductQuantizedStorage::exists(dir.path()));
  // Only the presence of both files is checked; empty files count.
  write_file(dir / "codebooks.bin", {});
  EXPECT_FALSE(ProductQuantizedStorage::exists(dir.path()));
  write_file(dir / "quantized_vectors.bin", {});
  EXPECT_TRUE(ProductQuantizedStorage::exists(dir.path()));
  std::filesystem::remove(dir / "codebooks.bin");
  EXPECT_FALSE(ProductQuantizedStorage::exists(dir.path()));
  // open_existing reports the missing codebooks file with the OS error text.
  auto s = ProductQuantizedStorage::open_existing(dir.path(), 8);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "Failed to load codebooks.bin: No such file or directory (os error 2)");
}

// Fixture holding a valid file with one codebook of d_sub 8, in which slot 1 holds 1 to 8; each
// test damages its own copy.
class PqCodebookDamage : public ::testing::Test {
 protected:
  // m = 1, d_sub = 8: 10,280 bytes.
  std::vector<unsigned char> valid = codebook_bytes(1, 8, {{0, 1, {1, 2, 3, 4, 5, 6, 7, 8}}});
};

TEST_F(PqCodebookDamage, EveryTruncationIsRefused) {
  ASSERT_TRUE(ProductQuantizer::from_bytes(valid));
  // Every proper prefix, from 0 to 10279 bytes, must be refused, not just those that end on field
  // boundaries.
  for (size_t len = 0; len < valid.size(); ++len) {
    auto q = ProductQuantizer::from_bytes(std::span(valid).first(len));
    ASSERT_FALSE(q) << len;
  }
  TempDir dir;
  write_file(dir / "quantized_vectors.bin", header_bytes(VECTOR_FILE_MAGIC, 4, 8, 0, 2));
  // The lengths cover a cut inside the first u64, just before and exactly at the end of the
  // 32-byte header, right after the first codebook's count, in the middle of the centroids, and
  // one byte short of the end.
  for (size_t len : {size_t{0}, size_t{7}, size_t{31}, size_t{32}, size_t{40}, size_t{5000}, valid.size() - 1}) {
    write_file(dir / "codebooks.bin", {valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len)});
    auto s = ProductQuantizedStorage::open_existing(dir.path(), 8);
    ASSERT_FALSE(s) << len;
    EXPECT_EQ(s.error().message(), "Failed to load codebooks.bin");
  }
}

TEST_F(PqCodebookDamage, HostileFieldsAreRefusedBeforeAnyAllocation) {
  struct Case {
    std::vector<std::pair<size_t, uint64_t>> writes;  // offset, u64 written there
    const char* error;
  };
  // 2^61 times the 10248 bytes one codebook of d_sub 8 needs exceeds 2^64, so the size check must
  // catch overflow instead of wrapping.
  const uint64_t huge = uint64_t{1} << 61;
  // A single write at offset 0 changes only m, so the fourth field still says 1 and the
  // codebook-count check fires. Writing the same value at offset 24 as well passes that check and
  // reaches the size check.
  const Case cases[] = {
      {{{0, 0}}, "Codebook data declares an empty shape: m=0, d_sub=8"},
      {{{0, huge}}, "Codebook data declares 1 codebooks for m=2305843009213693952"},
      {{{0, huge}, {24, huge}},
       "Codebook data has 10280 bytes, but m=2305843009213693952 and d_sub=8 need more than 2^64"},
      {{{0, 2}, {24, 2}}, "Codebook data has 10280 bytes, but m=2 and d_sub=8 need 20528"},
      {{{8, 255}}, "Codebook data declares 255 centroids per codebook, expected 256"},
      {{{16, 0}}, "Codebook data declares an empty shape: m=1, d_sub=0"},
      {{{16, uint64_t{1} << 62}},
       "Codebook data has 10280 bytes, but m=1 and d_sub=4611686018427387904 need more than 2^64"},
      {{{16, 9}}, "Codebook data has 10280 bytes, but m=1 and d_sub=9 need 11304"},
      {{{24, 2}}, "Codebook data declares 2 codebooks for m=1"},
      {{{32, uint64_t{1} << 40}}, "Codebook 0 holds 1099511627776 centroids, expected 256"},
      {{{40 + 3 * 40, 9}}, "Codebook 0 centroid 3 has 9 values, expected 8"},
      {{{40 + 255 * 40, ~uint64_t{0}}}, "Codebook 0 centroid 255 has 18446744073709551615 values, expected 8"},
      // Centroid values at 48 + 40j.
      {{{48, 0x7FC00000}}, "Codebook 0 centroid 0 value 0 is not a finite number"},
      {{{48 + 5 * 40, uint64_t{0x7F800000} << 32}}, "Codebook 0 centroid 5 value 1 is not a finite number"},
  };
  for (const auto& c : cases) {
    auto bytes = valid;
    // Each write replaces 8 bytes, but a value field is a 4-byte float. A pattern placed in the
    // upper 32 bits therefore lands in value 1 of that centroid, as the expected message shows.
    for (const auto& [offset, value] : c.writes) put_u64(bytes, offset, value);
    auto q = ProductQuantizer::from_bytes(bytes);
    ASSERT_FALSE(q) << c.error;
    EXPECT_EQ(q.error().message(), c.error);
  }
  auto longer = valid;
  // One extra byte is refused as well; the size must match exactly.
  longer.push_back(0);
  auto q = ProductQuantizer::from_bytes(longer);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "Codebook data has 10281 bytes, but m=1 and d_sub=8 need 10280");

  // A file larger than any quantizer of the expected dimension is not even read.
  TempDir dir;
  write_file(dir / "codebooks.bin", valid);
  // 6192 matches the m = 2, d_sub = 1 layout, 32 + 2 * (8 + 256 * 12), which is larger than the
  // 4136 bytes of m = 1, d_sub = 2.
  auto s = ProductQuantizedStorage::open_existing(dir.path(), 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(),
            "Failed to load codebooks.bin: codebooks.bin has 10280 bytes, more than a quantizer of dimension 2 can "
            "take (6192)");
}

// An existing codes file is examined before training; a refusal trains nothing and leaves both
// files as they were.
struct CodesFileCase {
  const char* name;
  std::vector<unsigned char> file;
  const char* error;  // nullptr: accepted
};

class PqExistingCodes : public ::testing::TestWithParam<CodesFileCase> {};

// The existing codebooks.bin holds three arbitrary bytes. A refusal must leave them as they are,
// and an accepted create must replace them.
TEST_P(PqExistingCodes, IsValidatedBeforeTraining) {
  const auto& c = GetParam();
  TempDir dir;
  write_file(dir / "quantized_vectors.bin", c.file);
  const std::vector<unsigned char> old_books = {1, 2, 3};
  write_file(dir / "codebooks.bin", old_books);
  ::testing::internal::CaptureStdout();
  // The training data has dimension 16, so headers that declare another dimension are refused.
  auto s = ProductQuantizedStorage::create(dir.path(), gaussian(50, 16, 1), 2);
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (c.error) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    // Empty stdout shows that the refusal came before training printed anything.
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(dir / "codebooks.bin"), old_books);
    EXPECT_EQ(read_file(dir / "quantized_vectors.bin"), c.file);
  } else {
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->count(), 0u);
    EXPECT_NE(read_file(dir / "codebooks.bin"), old_books);
  }
}

// Appends bytes of value 7 after the header, so the file looks as if it holds encoded records.
std::vector<unsigned char> with_records(std::vector<unsigned char> header, size_t bytes) {
  header.resize(header.size() + bytes, 7);
  return header;
}

// Accepted: a header with count 0, version 0, and a file shorter than a header. Refused: a count
// of 10, a bad magic (reported before the count even when both are wrong), version 5, kind 1 and
// dimension 32.
INSTANTIATE_TEST_SUITE_P(
    Headers, PqExistingCodes,
    ::testing::Values(
        CodesFileCase{"empty_pq_file", header_bytes(VECTOR_FILE_MAGIC, 4, 16, 0, 2), nullptr},
        CodesFileCase{"older_version", header_bytes(VECTOR_FILE_MAGIC, 0, 16, 0, 2), nullptr},
        CodesFileCase{"shorter_than_header", std::vector<unsigned char>(10, 0x55), nullptr},
        CodesFileCase{"holds_records", with_records(header_bytes(VECTOR_FILE_MAGIC, 4, 16, 10, 2), 20),
                      "quantized_vectors.bin already holds 10 vectors encoded with earlier codebooks; refusing to "
                      "train new codebooks over them"},
        CodesFileCase{"zeros", std::vector<unsigned char>(24, 0),
                      "Invalid magic number: expected 0x54724C6D, got 0x00000000"},
        CodesFileCase{"magic_before_count", with_records(header_bytes(0xDEADBEEF, 9, 16, 10, 2), 20),
                      "Invalid magic number: expected 0x54724C6D, got 0xDEADBEEF"},
        CodesFileCase{"version5", header_bytes(VECTOR_FILE_MAGIC, 5, 16, 0, 2), "Unsupported version: 5"},
        CodesFileCase{"sq8_kind", header_bytes(VECTOR_FILE_MAGIC, 4, 16, 0, 1),
                      "Storage kind mismatch in quantized_vectors.bin: expected 2, found 1"},
        CodesFileCase{"other_dimension", header_bytes(VECTOR_FILE_MAGIC, 4, 32, 0, 2),
                      "Dimension mismatch: expected 16, found 32"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PqExistingCodesOnReopen, HeaderIsValidatedWithTheSameMessages) {
  TempDir dir;
  write_file(dir / "codebooks.bin", codebook_bytes(1, 8, {}));
  // A kind 0 header beside valid codebooks of dimension 8 shows that the kind check also runs on
  // reopen.
  write_file(dir / "quantized_vectors.bin", header_bytes(VECTOR_FILE_MAGIC, 4, 8, 0, 0));
  auto s = ProductQuantizedStorage::open_existing(dir.path(), 8);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Storage kind mismatch in quantized_vectors.bin: expected 2, found 0");
  std::filesystem::remove(dir / "quantized_vectors.bin");
  // With the codes file removed, open_existing fails and does not create the file.
  s = ProductQuantizedStorage::open_existing(dir.path(), 8);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "Failed to open quantized_vectors.bin: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "quantized_vectors.bin"));
}

TEST(PqStore, DimensionOutsideTheFlatRangeIsKept) {
  TempDir dir;
  // Dimension 100 gives 25 codebooks of 4 values, and the store reopens with its 3 flushed
  // records.
  auto s = ProductQuantizedStorage::create(dir.path(), gaussian(100, 100, 4), 6);
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->code_size(), 25u);
  ASSERT_TRUE(s->add_batch(gaussian(3, 100, 5)));
  ASSERT_TRUE(s->flush());
  auto again = ProductQuantizedStorage::open_existing(dir.path(), 100);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again->count(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Appending and searching

TEST(PqStore, AppendsEncodeInParallelExactlyAsOneByOne) {
  TempDir dir;
  auto s = ProductQuantizedStorage::create(dir.path(), gaussian(500, 64, 13), 7);
  ASSERT_TRUE(s);
  const auto data = gaussian(3000, 64, 14);
  // 3000 rows go through add_batch at once; each stored code must equal what encode gives for that
  // row alone.
  ASSERT_TRUE(s->add_batch(data));
  ASSERT_TRUE(s->flush());
  for (size_t i = 0; i < data.size(); ++i) {
    const auto one = *s->quantizer().encode(data.row(i));
    const auto stored = *s->get_code(i);
    ASSERT_TRUE(std::equal(one.begin(), one.end(), stored.begin(), stored.end())) << i;
  }
}

TEST(PqStore, BatchRulesAndFlushVisibility) {
  TempDir dir;
  auto s = ProductQuantizedStorage::create(dir.path(), gaussian(300, 16, 15), 3);
  ASSERT_TRUE(s);
  // An empty batch succeeds and returns no indexes.
  auto empty = s->add_batch(FloatRows{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  FloatRows bad = gaussian(2, 16, 16);
  bad.add_row(std::vector<float>(15, 1.0f));
  // The bad row at index 2 fails the whole batch, and a count of 0 shows that rows 0 and 1 were
  // not kept either.
  auto r = s->add_batch(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Vector 2 dimension mismatch: expected 16, got 15");
  EXPECT_EQ(s->count(), 0u);

  ASSERT_TRUE(s->add_batch(gaussian(10, 16, 17)));
  ASSERT_TRUE(s->flush());
  ASSERT_TRUE(s->add_batch(gaussian(5, 16, 18)));
  const auto q = gaussian(1, 16, 19);
  // search sees only the 10 records present at the last flush, not all 15.
  EXPECT_EQ(s->search(q.row(0), 100).size(), 10u) << "records since the last flush are skipped";
  ASSERT_TRUE(s->flush());
  EXPECT_EQ(s->search(q.row(0), 100).size(), 15u);
  // k = 0 returns no hits.
  EXPECT_TRUE(s->search(q.row(0), 0).empty());

  // A flush with nothing new must not even rewrite the header.
  const auto path = dir / "quantized_vectors.bin";
  auto bytes = read_file(path);
  // bytes becomes the expected file: the copy read before, with its first byte set to X as the
  // next block does on disk.
  bytes[0] = 'X';
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the file's first byte in place without truncating it.
    f.put('X');
  }
  ASSERT_TRUE(s->flush());
  // If flush had rewritten the header, byte 0 would hold the header's first byte again and the
  // comparison would fail.
  EXPECT_EQ(read_file(path), bytes);
}

TEST(PqStore, EmptyStoreFindsNothing) {
  TempDir dir;
  auto s = ProductQuantizedStorage::create(dir.path(), gaussian(20, 16, 1), 1);
  ASSERT_TRUE(s);
  // A store with no records gives no hits for any k.
  EXPECT_TRUE(s->search(gaussian(1, 16, 2).row(0), 10).empty());
}

// The scan equals sequential scoring of every code followed by the selection, on every path of
// the chunked scan (chunk edges, the candidate path, the keep-everything path).
TEST(PqStore, ScanMatchesSequentialScoring) {
  TempDir dir;
  // Dimension 48 gives 6 codebooks of 8 values, hence j < 6 below.
  auto s = ProductQuantizedStorage::create(dir.path(), gaussian(500, 48, 20), 9);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->add_batch(gaussian(1000, 48, 21)));
  ASSERT_TRUE(s->flush());
  const auto query = gaussian(1, 48, 22);
  const auto table = s->quantizer().distance_table(query.row(0));
  std::vector<SearchHit> seq;
  for (uint64_t i = 0; i < 1000; ++i) {
    const auto code = *s->get_code(i);
    float sum = 0.0f;
    for (uint64_t j = 0; j < 6; ++j) sum += table[j * 256 + code[j]];
    // The score is minus the mean of the six table entries, which equals the mean of the
    // per-codebook similarities.
    seq.push_back({i, -sum / 6.0f});
  }
  // k values sit around 256, at and just below the record count 1000, and beyond it at 5000.
  for (uint64_t k : {1ull, 2ull, 10ull, 255ull, 256ull, 257ull, 999ull, 1000ull, 5000ull}) {
    const auto got = s->search(query.row(0), k);
    // select_top_k gives the expected ranking. Indexes must also match for k = 1 and k >= 1000;
    // for the other k only the scores are compared, so the order of records with equal scores is
    // not checked.
    const auto want = select_top_k(seq, std::min<uint64_t>(k, 1000));
    ASSERT_EQ(got.size(), want.size()) << k;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].score, want[i].score) << "k=" << k << " rank " << i;
      if (k >= 1000 || k == 1) {
        ASSERT_EQ(got[i].index, want[i].index) << "k=" << k << " rank " << i;
      }
    }
  }
}

// The chunk kernel reads codes in words and advances records side by side; every shape of its
// loops must still add each record's entries one by one in sub-quantizer order.
TEST(PqScanKernel, EqualsInOrderSumsForEveryLoopShape) {
  std::mt19937 rng(40);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // m values around 8 and 32, plus 1, 70 and 192, and counts 1, 3 to 5, 255 and 256 reach each
  // remainder of the word-wise and record-wise loops.
  for (uint64_t m : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 70u, 192u}) {
    std::vector<float> table(m * 256);
    for (auto& x : table) x = u(rng);
    for (uint64_t count : {1u, 3u, 4u, 5u, 255u, 256u}) {
      std::vector<uint8_t> codes(count * m);
      // rng() truncated to a byte gives codes spread over all 256 slots.
      for (auto& c : codes) c = static_cast<uint8_t>(rng());
      std::vector<float> got(count);
      score_pq_codes(table.data(), codes.data(), count, m, got.data());
      for (uint64_t r = 0; r < count; ++r) {
        float sum = 0.0f;
        for (uint64_t j = 0; j < m; ++j) sum += table[j * 256 + codes[r * m + j]];
        // memcmp compares bits, so the kernel must add the entries in the same order and divide by
        // m exactly as this loop does.
        const float want = -sum / static_cast<float>(m);
        ASSERT_EQ(std::memcmp(&got[r], &want, 4), 0) << "m=" << m << " count=" << count << " record " << r;
      }
    }
  }
}

// Codes chosen by hand in a 600-record store (three chunks): code 0 scores 1, code 1 scores 0 and
// code 2 scores -1 for the query (1, 0).
class PqCraftedScan : public ::testing::Test {
 protected:
  // All 600 codes start as 1 (score 0). Indexes 300, 420 and 599 get code 0 (score 1), and index 5
  // gets code 2 (score -1).
  void SetUp() override {
    codes.assign(600, 1);
    for (uint64_t i : {300u, 420u, 599u}) codes[i] = 0;
    codes[5] = 2;
    // One codebook of two values and dimension 2: centroid 0 is (1, 0), 1 is (0, 1) and 2 is (-1,
    // 0), so the query (1, 0) scores 1, 0 and -1.
    store.emplace(crafted_store(dir, 1, 2, {{0, 0, {1, 0}}, {0, 1, {0, 1}}, {0, 2, {-1, 0}}}, codes));
  }
  TempDir dir;
  std::vector<uint8_t> codes;
  std::optional<ProductQuantizedStorage> store;
  const std::vector<float> query{1, 0};
};

TEST_F(PqCraftedScan, ScoresAndTieRules) {
  const auto top1 = store->search(query, 1);
  ASSERT_EQ(top1.size(), 1u);
  EXPECT_EQ(top1[0].index, 300u) << "k = 1: the earliest of the equal best";
  EXPECT_EQ(top1[0].score, 1.0f);

  const auto all = store->search(query, 1000);
  ASSERT_EQ(all.size(), 600u);
  // k >= n: the first lowest hit (5) traded places with the last one (599) before the stable
  // sort, so 599 now comes first among the best; equals otherwise keep index order.
  EXPECT_EQ(indexes({all.begin(), all.begin() + 3}), (std::vector<uint64_t>{599, 300, 420}));
  // After the three best come the score-0 records in index order, 0 to 4 and then 6; index 5 is
  // last.
  EXPECT_EQ(all[3].score, 0.0f);
  EXPECT_EQ(all.back().index, 5u);
  EXPECT_EQ(all.back().score, -1.0f);
  EXPECT_EQ(all[3].index, 0u);
  EXPECT_EQ(all[4].index, 1u);
  EXPECT_EQ(all[5].index, 2u);
  EXPECT_EQ(all[6].index, 3u);
  EXPECT_EQ(all[7].index, 4u);
  EXPECT_EQ(all[8].index, 6u);

  // A zero query scores every record 0: the ties keep index order apart from the one swap.
  const auto zero = store->search(std::vector<float>{0, 0}, 600);
  ASSERT_EQ(zero.size(), 600u);
  // With all scores equal, the first lowest hit is index 0 and the last is 599, so the swap puts
  // 599 first and 0 last.
  EXPECT_EQ(zero.front().index, 599u);
  EXPECT_EQ(zero.back().index, 0u);
  for (const auto& h : zero) ASSERT_EQ(h.score, 0.0f);
}

TEST_F(PqCraftedScan, DeletedRecordsTakeNoPlace) {
  LiveSet live;
  for (uint64_t i = 0; i < 600; ++i)
    if (i != 300 && i != 599) live.insert(i);
  // With 300 and 599 excluded, 420 is the only score-1 record left, and the next two hits score 0.
  const auto top = store->search(query, 3, &live);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].index, 420u);
  EXPECT_EQ(top[0].score, 1.0f);
  EXPECT_EQ(top[1].score, 0.0f);
  EXPECT_EQ(top[2].score, 0.0f);
  for (const auto& h : top) EXPECT_TRUE(live.contains(h.index));
  const auto all = store->search(query, 1000, &live);
  EXPECT_EQ(all.size(), 598u);
  LiveSet none;
  // An empty live set excludes every record.
  EXPECT_TRUE(store->search(query, 10, &none).empty());
}

TEST_F(PqCraftedScan, RecordsMissingFromTheFileAreSkippedOneByOne) {
  // The header still counts 600 but the file ends inside chunk 1, after record 449.
  store.reset();
  // The 24-byte header plus 450 one-byte codes keeps records 0 to 449: 5, 300 and 420 remain, but
  // 599 does not.
  std::filesystem::resize_file(dir / "quantized_vectors.bin", 24 + 450);
  auto s = ProductQuantizedStorage::open_existing(dir.path(), 2);
  ASSERT_TRUE(s);
  // The count still comes from the header, which says 600.
  EXPECT_EQ(s->count(), 600u);
  const auto all = s->search(query, 1000);
  ASSERT_EQ(all.size(), 450u);
  EXPECT_EQ(indexes({all.begin(), all.begin() + 2}), (std::vector<uint64_t>{300, 420}));
  EXPECT_EQ(all.back().index, 5u);
}

TEST(PqStore, StructuredDataFindsItsOwnVectors) {
  TempDir dir;
  // 800 rows whose sub-vectors can all be represented exactly, so a row's own code reproduces it
  // and the best hit scores 1 up to rounding.
  const auto s = structured(800, 4, 8, 12, 30);
  auto store = ProductQuantizedStorage::create(dir.path(), s.rows, 31);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->add_batch(s.rows));
  ASSERT_TRUE(store->flush());
  for (uint64_t i : {0u, 17u, 799u}) {
    const auto hits = store->search(s.rows.row(i), 5);
    ASSERT_FALSE(hits.empty());
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-6f);
    // Codes are compared, not indexes, because another row can have the same combination of
    // directions and therefore the same best score.
    const auto best = *store->get_code(hits[0].index), own = *store->get_code(i);
    EXPECT_TRUE(std::equal(best.begin(), best.end(), own.begin(), own.end())) << i;
  }
}

}  // namespace
}  // namespace trelm
