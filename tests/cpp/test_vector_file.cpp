/*
 * Tests for the flat vector file: the 24-byte header's encoding, which headers open or are refused
 * with which exact message, and how VectorStorage writes. add_batch hands out indices and raises
 * count at once, but records become readable only after flush. A flush with nothing new writes
 * nothing, and opening never writes. Bytes past the counted records are cut at the next flush, and
 * a file too short for a header gets a fresh one. Each test works in its own TempDir and builds
 * files from header_bytes and rows.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "storage/flat/vector_storage.hpp"
#include "temp_dir.hpp"

namespace trelm {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Encodes through VectorFileHeader::encode, so tests can write a raw header to disk or compare a
// file byte for byte against the header the store should have written.
std::vector<unsigned char> header_bytes(uint32_t magic, uint16_t version, uint16_t dim, uint64_t count,
                                        uint16_t kind = 0) {
  VectorFileHeader h;
  h.magic = magic;
  h.version = version;
  h.dimension = dim;
  h.count = count;
  h.kind = kind;
  auto a = h.encode();
  return {a.begin(), a.end()};
}

// Element (i, j) is seed*(i+1) + j*0.25; with seed 1, row 0 column 2 is 1.5. Every row differs, so
// a memcmp against one row shows that exactly that record landed at that index.
FloatRows rows(size_t n, size_t dim, float seed = 1.0f) {
  FloatRows r;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < dim; ++j) r.push(seed * static_cast<float>(i + 1) + static_cast<float>(j) * 0.25f);
    r.end_row();
  }
  return r;
}

// The count 0x0102030405060708 shows byte order: its lowest byte 0x08 sits at offset 8 and its
// highest 0x01 at offset 15. Kind sits at offset 16, and offsets 18 to 23 must stay zero.
TEST(VectorFileHeader, EncodesLittleEndianWithMagicBytes) {
  auto b = header_bytes(VECTOR_FILE_MAGIC, 4, 128, 0x0102030405060708ULL, 2);
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "mLrT");
  EXPECT_EQ(b[4], 4);
  EXPECT_EQ(b[6], 128);
  EXPECT_EQ(b[8], 0x08);
  EXPECT_EQ(b[15], 0x01);
  EXPECT_EQ(b[16], 2);
  for (int i = 18; i < 24; ++i) EXPECT_EQ(b[i], 0);
}

struct HeaderCase {
  const char* name;
  std::vector<unsigned char> header;
  // The message must match exactly; the test compares it with EXPECT_EQ.
  const char* error;  // nullptr: opens
};

class VectorFileValidation : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(VectorFileValidation, OpensOrReportsExactMessage) {
  TempDir dir;
  const auto& c = GetParam();
  write_file(dir / "vectors.bin", c.header);
  // Asks open for the dimension the header itself states, read little-endian from bytes 6 and 7,
  // so a case fails only on its own fault and never on a dimension mismatch. For dim4097 the bytes
  // are 0x01 then 0x10, giving 4097; shorter headers fall back to 128.
  const uint16_t dim = c.header.size() >= 8 ? static_cast<uint16_t>(c.header[6] | (c.header[7] << 8)) : 128;
  auto s = VectorStorage::open(dir.path(), dim);
  if (c.error) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    // A refused header carries one message with no underlying cause, unlike an OS failure, whose
    // chain has two entries.
    EXPECT_EQ(s.error().chain().size(), 1u);
    EXPECT_EQ(read_file(dir / "vectors.bin"), c.header) << "a refused file is left unchanged";
  } else {
    ASSERT_TRUE(s) << s.error().full();
  }
}

// Boundary cases: dimensions 128 and 4096 open while 127 and 4097 are refused; versions 0 and 4
// open while 5 is refused. magic_first also has version 9, so the magic is checked before the
// version. A nonzero kind still opens.
INSTANTIATE_TEST_SUITE_P(
    Headers, VectorFileValidation,
    ::testing::Values(
        HeaderCase{"zeros", std::vector<unsigned char>(24, 0),
                   "Invalid magic number: expected 0x54724C6D, got 0x00000000"},
        HeaderCase{"magic_first", header_bytes(0xDEADBEEF, 9, 100, 0),
                   "Invalid magic number: expected 0x54724C6D, got 0xDEADBEEF"},
        HeaderCase{"version0", header_bytes(VECTOR_FILE_MAGIC, 0, 128, 0), nullptr},
        HeaderCase{"version5", header_bytes(VECTOR_FILE_MAGIC, 5, 128, 0), "Unsupported version: 5"},
        HeaderCase{"dim127", header_bytes(VECTOR_FILE_MAGIC, 4, 127, 0), "Invalid dimension: 127"},
        HeaderCase{"dim128", header_bytes(VECTOR_FILE_MAGIC, 4, 128, 0), nullptr},
        HeaderCase{"dim4096", header_bytes(VECTOR_FILE_MAGIC, 4, 4096, 0), nullptr},
        HeaderCase{"dim4097", header_bytes(VECTOR_FILE_MAGIC, 4, 4097, 0), "Invalid dimension: 4097"},
        HeaderCase{"wrong_kind_opens", header_bytes(VECTOR_FILE_MAGIC, 4, 128, 0, 2), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Opening an empty directory writes a header with version 4 and count 0 and nothing else, and
// get(0) on it finds nothing.
TEST(VectorStorage, NewFileIsBareHeaderWithoutMap) {
  TempDir dir;
  auto s = VectorStorage::open(dir.path(), 128);
  ASSERT_TRUE(s);
  EXPECT_EQ(read_file(dir / "vectors.bin"), header_bytes(VECTOR_FILE_MAGIC, 4, 128, 0));
  EXPECT_EQ(s->count(), 0u);
  EXPECT_FALSE(s->get(0));
}

TEST(VectorStorage, DimensionMismatchNamesRequestedFirst) {
  TempDir dir;
  { ASSERT_TRUE(VectorStorage::open(dir.path(), 256)); }
  auto s = VectorStorage::open(dir.path(), 128);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Database dimension mismatch: expected 128, found 256. Cannot change dimension of existing database.");
}

// A regular file stands where the directory should be; the OS reason follows as the second entry
// of the chain.
TEST(VectorStorage, OpenFailureCarriesContext) {
  TempDir dir;
  write_file(dir / "not_a_dir", {1});
  auto s = VectorStorage::open(dir / "not_a_dir", 128);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Failed to open vectors.bin");
  ASSERT_EQ(s.error().chain().size(), 2u);
  EXPECT_EQ(s.error().chain()[1], "Not a directory (os error 20)");
}

// Ten records of 128 floats make the file 24 + 10*512 = 5144 bytes. After reopening, new indices
// continue at 10.
TEST(VectorStorage, RecordsBecomeVisibleAtFlushAndSurviveReopen) {
  TempDir dir;
  const auto data = rows(10, 128);
  {
    auto s = VectorStorage::open(dir.path(), 128);
    ASSERT_TRUE(s);
    auto idx = s->add_batch(data);
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->front(), 0u);
    EXPECT_EQ(idx->back(), 9u);
    EXPECT_EQ(s->count(), 10u);
    EXPECT_FALSE(s->get(0)) << "unflushed records are not readable";
    ASSERT_TRUE(s->flush());
    ASSERT_TRUE(s->get(9));
    EXPECT_EQ(std::memcmp(s->get(9)->data(), data.row(9).data(), 128 * 4), 0);
    EXPECT_FALSE(s->get(10));
    EXPECT_EQ(std::filesystem::file_size(dir / "vectors.bin"), 24u + 10 * 128 * 4);
  }
  auto s = VectorStorage::open(dir.path(), 128);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 10u);
  auto idx = s->add_batch(rows(2, 128));
  ASSERT_TRUE(idx);
  EXPECT_EQ((*idx)[0], 10u);
  EXPECT_EQ((*idx)[1], 11u);
}

// The third row has 127 floats, so the whole batch is refused, naming index 2; no record is
// counted or written. An empty batch succeeds and yields no indices.
TEST(VectorStorage, BadBatchChangesNothing) {
  TempDir dir;
  auto s = VectorStorage::open(dir.path(), 128);
  FloatRows r = rows(2, 128);
  r.add_row(std::vector<float>(127, 1.0f));
  auto before = read_file(dir / "vectors.bin");
  auto idx = s->add_batch(r);
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().message(), "Vector 2 dimension mismatch: expected 128, got 127");
  EXPECT_EQ(s->count(), 0u);
  EXPECT_EQ(read_file(dir / "vectors.bin"), before);
  auto empty = s->add_batch(FloatRows{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// After the flush, the header is overwritten outside the store. The later flush has nothing new,
// so the 'X' it leaves behind shows the header was not rewritten.
TEST(VectorStorage, FlushWithoutNewRecordsWritesNothing) {
  TempDir dir;
  auto s = VectorStorage::open(dir.path(), 128);
  ASSERT_TRUE(s->add_batch(rows(3, 128)));
  ASSERT_TRUE(s->flush());
  // Damage the header behind the store's back: a no-op flush must not rewrite it.
  int fd = ::open((dir / "vectors.bin").c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
  ::close(fd);
  ASSERT_TRUE(s->flush());
  EXPECT_EQ(read_file(dir / "vectors.bin")[0], 'X');
}

// 3000 rows of 4096 bytes are 12,288,000 bytes. One record is added first, so data row 2998 lands
// at index 2999.
TEST(VectorStorage, LargeBatchBypassesBufferAndLandsInPlace) {
  TempDir dir;
  auto s = VectorStorage::open(dir.path(), 1024);
  const auto data = rows(3000, 1024, 0.5f);  // 12 MB, more than the write buffer
  ASSERT_TRUE(s->add_batch(rows(1, 1024, 9.0f)));
  ASSERT_TRUE(s->add_batch(data));
  ASSERT_TRUE(s->flush());
  ASSERT_EQ(s->count(), 3001u);
  EXPECT_EQ(std::memcmp(s->get(2999)->data(), data.row(2998).data(), 4096), 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "vectors.bin"), 24u + 3001u * 4096u);
}

TEST(VectorStorage, OpeningNeverWritesAndStaleTailIsCutAtNextFlush) {
  TempDir dir;
  const auto data = rows(4, 128);
  {
    auto s = VectorStorage::open(dir.path(), 128);
    ASSERT_TRUE(s->add_batch(data));
    ASSERT_TRUE(s->flush());
  }
  // A run that appended two records but died before flushing leaves them past the counted ones.
  auto bytes = read_file(dir / "vectors.bin");
  // Adds two 512-byte records plus 100 stray bytes of 0xAB past the four counted records; the
  // counted records and the header are left as they were.
  bytes.resize(bytes.size() + 2 * 512 + 100, 0xAB);
  write_file(dir / "vectors.bin", bytes);
  {
    auto s = VectorStorage::open(dir.path(), 128);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count(), 4u);
    EXPECT_FALSE(s->get(4));
  }
  EXPECT_EQ(read_file(dir / "vectors.bin"), bytes) << "open and close without new records write nothing";
  auto s = VectorStorage::open(dir.path(), 128);
  const auto more = rows(1, 128, 7.0f);
  auto idx = s->add_batch(more);
  ASSERT_EQ((*idx)[0], 4u);
  ASSERT_TRUE(s->flush());
  // The flush cuts the stale tail, leaving 24 + 5*512 = 2584 bytes with the new record at index 4.
  EXPECT_EQ(std::filesystem::file_size(dir / "vectors.bin"), 24u + 5 * 512);
  EXPECT_EQ(std::memcmp(s->get(4)->data(), more.row(0).data(), 512), 0);
}

// A 10-byte file is shorter than the 24-byte header, so it opens as empty. The first flush writes
// a valid header with count 1 and then the record at offset 24.
TEST(VectorStorage, ShortFileGetsFreshHeaderBeforeFirstRecord) {
  TempDir dir;
  write_file(dir / "vectors.bin", std::vector<unsigned char>(10, 0x55));
  auto s = VectorStorage::open(dir.path(), 128);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 0u);
  const auto data = rows(1, 128);
  ASSERT_TRUE(s->add_batch(data));
  ASSERT_TRUE(s->flush());
  auto bytes = read_file(dir / "vectors.bin");
  ASSERT_EQ(bytes.size(), 24u + 512);
  auto h = VectorFileHeader::decode(std::span<const unsigned char, 24>(bytes.data(), 24));
  EXPECT_TRUE(h.validate());
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(std::memcmp(bytes.data() + 24, data.row(0).data(), 512), 0);
}

// The header claims 2^62 records but the file holds none. Open still succeeds and count reports
// the header's figure. get and search, even with k at UINT64_MAX, return nothing, and appending is
// refused as damage.
TEST(VectorStorage, HugeHeaderCountOpensAndSearchesSafely) {
  TempDir dir;
  write_file(dir / "vectors.bin", header_bytes(VECTOR_FILE_MAGIC, 4, 128, uint64_t{1} << 62));
  auto s = VectorStorage::open(dir.path(), 128);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), uint64_t{1} << 62);
  EXPECT_FALSE(s->get(0));
  EXPECT_TRUE(s->search(std::vector<float>(128, 1.0f), 10).empty());
  EXPECT_TRUE(s->search(std::vector<float>(128, 1.0f), UINT64_MAX).empty());
  auto add = s->add_batch(rows(1, 128));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message(),
            "vectors.bin is damaged: its header counts 4611686018427387904 records but the file holds fewer");
}

}  // namespace
}  // namespace trelm
