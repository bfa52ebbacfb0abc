#include "storage/pq/product_quantized_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/blocked_range.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/file_io.hpp"
#include "core/pool_order.hpp"
#include "storage/scan.hpp"

namespace trelm {

namespace {

constexpr const char* CODES_FILE = "quantized_vectors.bin";
constexpr const char* CODEBOOKS_FILE = "codebooks.bin";

std::string str(uint64_t v) { return std::to_string(v); }

VectorFileLayout codes_layout(uint64_t dimension, uint64_t code_size) {
  return VectorFileLayout{
      .file_name = CODES_FILE,
      .kind = StorageKind::Pq,
      .header_dimension = dimension,
      .record_bytes = code_size,
      .open_check = VectorFileLayout::OpenCheck::MatchKindAndDimension,
      .requested_dimension = dimension,
      .mismatch_prefix = "Dimension mismatch: expected ",
      .mismatch_suffix = "",
  };
}

// Runs the header checks of an existing codes file before anything is trained or written, so
// that a refusal costs no training time and leaves codebooks.bin as it was.
Result<void> check_existing_codes(const std::filesystem::path& dir, uint64_t dimension) {
  auto opened = open_regular(dir / CODES_FILE, O_RDONLY);
  if (!opened) {
    if (opened.error().os_code() == ENOENT) return {};
    return fail(std::move(opened).error().context(std::string("Failed to open ") + CODES_FILE));
  }
  const int fd = opened->get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (static_cast<uint64_t>(st.st_size) < HEADER_SIZE) return {};  // holds no record yet
  std::array<unsigned char, HEADER_SIZE> raw;
  TRELM_TRY_VOID(read_exact(fd, raw.data(), raw.size(), 0));
  const VectorFileHeader h = VectorFileHeader::decode(raw);
  TRELM_TRY_VOID(check_existing_header(h, codes_layout(dimension, 1)));
  if (h.count > 0)
    return fail(std::string(CODES_FILE) + " already holds " + str(h.count) +
                " vectors encoded with earlier codebooks; refusing to train new codebooks over them");
  return {};
}

Result<ProductQuantizer> load_codebooks(const std::filesystem::path& dir, uint64_t dimension) {
  if (dimension > MAX_HEADER_DIMENSION)
    return fail("Dimension " + str(dimension) + " exceeds maximum " + str(MAX_HEADER_DIMENSION));
  // 32 + m * 2056 + 1024 * m * d_sub with m <= m * d_sub = dimension: nothing larger is valid,
  // so nothing larger is read.
  const uint64_t largest = 32 + 3080 * dimension;
  const auto bytes = TRELM_TRY(read_whole_file(dir / CODEBOOKS_FILE, [&](uint64_t size) -> Result<void> {
    if (size <= largest) return {};
    return fail(std::string(CODEBOOKS_FILE) + " has " + str(size) + " bytes, more than a quantizer of dimension " +
                str(dimension) + " can take (" + str(largest) + ")");
  }));
  ProductQuantizer q = TRELM_TRY(ProductQuantizer::from_bytes(bytes));
  if (q.dimension() != dimension)
    return fail("Dimension mismatch: expected " + str(dimension) + ", found " + str(q.dimension()) + " (m=" +
                str(q.m()) + ", d_sub=" + str(q.d_sub()) + ")");
  return q;
}

}  // namespace

void score_pq_codes(const float* table, const uint8_t* codes, uint64_t count, uint64_t m, float* out) {
  // Every record adds its m entries in sub-quantizer order (the score is defined that way, to
  // the bit). Speed comes from around that chain: four records advance side by side so their
  // additions overlap, code bytes are read eight at a time, and 32 sub-quantizers at a time keep
  // their 32 KiB slice of the table in L1 while the chunk's records pass.
  constexpr uint64_t JB = 32;
  for (uint64_t r = 0; r < count; ++r) out[r] = 0.0f;
  for (uint64_t j0 = 0; j0 < m; j0 += JB) {
    const uint64_t j1 = std::min(j0 + JB, m);
    uint64_t r = 0;
    for (; r + 4 <= count; r += 4) {
      const uint8_t* c0 = codes + r * m;
      const uint8_t* c1 = c0 + m;
      const uint8_t* c2 = c1 + m;
      const uint8_t* c3 = c2 + m;
      float a0 = out[r], a1 = out[r + 1], a2 = out[r + 2], a3 = out[r + 3];
      uint64_t j = j0;
      for (; j + 8 <= j1; j += 8) {
        uint64_t w0, w1, w2, w3;
        std::memcpy(&w0, c0 + j, 8);
        std::memcpy(&w1, c1 + j, 8);
        std::memcpy(&w2, c2 + j, 8);
        std::memcpy(&w3, c3 + j, 8);
        const float* t = table + j * PQ_CENTROIDS;
#pragma GCC unroll 8
        for (uint64_t b = 0; b < 8; ++b) {
          const float* tb = t + b * PQ_CENTROIDS;
          a0 += tb[(w0 >> (8 * b)) & 0xFF];
          a1 += tb[(w1 >> (8 * b)) & 0xFF];
          a2 += tb[(w2 >> (8 * b)) & 0xFF];
          a3 += tb[(w3 >> (8 * b)) & 0xFF];
        }
      }
      for (; j < j1; ++j) {
        const float* t = table + j * PQ_CENTROIDS;
        a0 += t[c0[j]];
        a1 += t[c1[j]];
        a2 += t[c2[j]];
        a3 += t[c3[j]];
      }
      out[r] = a0;
      out[r + 1] = a1;
      out[r + 2] = a2;
      out[r + 3] = a3;
    }
    for (; r < count; ++r) {
      const uint8_t* c = codes + r * m;
      float a = out[r];
      for (uint64_t j = j0; j < j1; ++j) a += table[j * PQ_CENTROIDS + c[j]];
      out[r] = a;
    }
  }
  const float mf = static_cast<float>(m);
  for (uint64_t r = 0; r < count; ++r) out[r] = -out[r] / mf;
}

Result<ProductQuantizedStorage> ProductQuantizedStorage::create(const std::filesystem::path& dir,
                                                                const FloatRows& training,
                                                                std::optional<uint64_t> seed) {
  if (!training.empty() && !training.row(0).empty())
    TRELM_TRY_VOID(check_existing_codes(dir, training.row(0).size()));
  ProductQuantizer q = TRELM_TRY(ProductQuantizer::train(training, seed));
  const std::vector<unsigned char> bytes = q.to_bytes();
  // Replaced whole or not at all: a crash never leaves codes next to half a codebook.
  if (auto saved = write_file_atomically(dir / CODEBOOKS_FILE, bytes); !saved)
    return fail(std::move(saved).error().context("Failed to save codebooks"));
  VectorFile f = TRELM_TRY(VectorFile::open(dir, codes_layout(q.dimension(), q.m())));
  return ProductQuantizedStorage(std::move(f), std::move(q));
}

Result<ProductQuantizedStorage> ProductQuantizedStorage::open_existing(const std::filesystem::path& dir,
                                                                       uint64_t dimension) {
  auto q = load_codebooks(dir, dimension);
  if (!q) return fail(std::move(q).error().context(std::string("Failed to load ") + CODEBOOKS_FILE));
  struct stat st;
  if (::lstat((dir / CODES_FILE).c_str(), &st) != 0)
    return fail(Error::last_os().context(std::string("Failed to open ") + CODES_FILE));
  VectorFile f = TRELM_TRY(VectorFile::open(dir, codes_layout(dimension, q->m())));
  return ProductQuantizedStorage(std::move(f), std::move(*q));
}

bool ProductQuantizedStorage::exists(const std::filesystem::path& dir) {
  struct stat st;
  // A link in either place counts as there, so that opening refuses it rather than passing it by.
  return ::lstat((dir / CODES_FILE).c_str(), &st) == 0 && ::lstat((dir / CODEBOOKS_FILE).c_str(), &st) == 0;
}

Result<std::vector<uint64_t>> ProductQuantizedStorage::add_batch(const FloatRows& vectors) {
  const uint64_t dim = dimension(), m = code_size(), n = vectors.size();
  for (uint64_t i = 0; i < n; ++i)
    if (vectors.row(i).size() != dim)
      return fail("Vector " + str(i) + " dimension mismatch: expected " + str(dim) + ", got " +
                  str(vectors.row(i).size()));
  if (n == 0) return std::vector<uint64_t>{};
  std::vector<uint8_t> codes(n * m);
  pool_for(tbb::blocked_range<uint64_t>(0, n, 8), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i < r.end(); ++i) quantizer_.encode_into(vectors.row(i).data(), codes.data() + i * m);
  });
  const uint64_t first = count();
  TRELM_TRY_VOID(file_.append(codes.data(), n));
  if (auto r = file_.write_out(); !r) {
    // The caller is told these rows failed, so they must not stay behind under their indexes.
    file_.withdraw(n);
    return fail(std::move(r).error());
  }
  std::vector<uint64_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = first + i;
  return out;
}

std::vector<SearchHit> ProductQuantizedStorage::search(std::span<const float> query, uint64_t k,
                                                       const LiveSet* live) const {
  // Readable records form a prefix; records past it (not flushed, or missing from a damaged
  // file) are skipped one by one, so the scan covers exactly that prefix.
  const uint64_t n = file_.available();
  if (count() == 0 || n == 0 || k == 0) return {};
  const std::vector<float> table = quantizer_.distance_table(query);
  const unsigned char* base = file_.records_base();
  const uint64_t m = code_size();
  return chunked_scan(n, n, std::min(k, n), live, [&](uint64_t begin, uint64_t end, float* scores) {
    score_pq_codes(table.data(), base + begin * m, end - begin, m, scores);
  });
}

}  // namespace trelm
