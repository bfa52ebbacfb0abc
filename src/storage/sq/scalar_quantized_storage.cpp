#include "storage/sq/scalar_quantized_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/blocked_range.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#if defined(__AVX512F__) && defined(__AVX512BW__)
#include <immintrin.h>
#define TRELM_SQ8_AVX512 1
#endif

#include "core/atomic_file.hpp"
#include "core/file_io.hpp"
#include "core/pool_order.hpp"
#include "core/short_query.hpp"
#include "core/zero_norm.hpp"
#include "storage/scan.hpp"

namespace trelm {

namespace {

// How far ahead of the tile being scored its bytes are fetched, in tiles of 64 components: enough
// lines in flight to keep one core streaming.
constexpr uint64_t kPrefetchTiles = 4;

Result<ScalarQuantizer> read_quantizer_file(const std::filesystem::path& dir, uint64_t dimension) {
  // The only size a quantizer of this dimension can have: checked before anything is read, so a
  // damaged or foreign file never sizes an allocation.
  const bool representable = dimension <= (std::numeric_limits<uint64_t>::max() - 24) / 8;
  bool wrong_size = false;
  auto bytes = read_whole_file(dir / SCALAR_QUANTIZER_FILE, [&](uint64_t size) -> Result<void> {
    if (representable && size == 24 + 8 * dimension) return {};
    wrong_size = true;
    return fail(std::string(SCALAR_QUANTIZER_FILE) + " is damaged: it holds " + std::to_string(size) +
                " bytes, dimension " + std::to_string(dimension) + " needs " +
                (representable ? std::to_string(24 + 8 * dimension) : std::string("more")));
  });
  if (!bytes) {
    if (wrong_size) return fail(std::move(bytes).error());
    return fail(std::move(bytes).error().context(std::string("Failed to read ") + SCALAR_QUANTIZER_FILE));
  }
  return ScalarQuantizer::from_bytes(*bytes, dimension);
}

// What create must refuse before it replaces scalar_quantizer.bin: a header that the open would
// refuse anyway, and records coded with an earlier quantizer.
Result<void> check_vectors_file_reusable(const std::filesystem::path& dir, const VectorFileLayout& layout) {
  const std::string context = std::string("Failed to open ") + SQ8_VECTORS_FILE;
  auto opened = open_regular(dir / SQ8_VECTORS_FILE, O_RDONLY);
  if (!opened) {
    if (opened.error().os_code() != ENOENT) return fail(std::move(opened).error().context(context));
    if (layout.header_dimension > MAX_HEADER_DIMENSION)
      return fail("Dimension " + std::to_string(layout.header_dimension) + " exceeds maximum " +
                  std::to_string(MAX_HEADER_DIMENSION));
    return {};
  }
  const int fd = opened->get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (static_cast<uint64_t>(st.st_size) < HEADER_SIZE) return {};  // counts nothing; reused as empty
  std::array<unsigned char, HEADER_SIZE> raw;
  TRELM_TRY_VOID(read_exact(fd, raw.data(), raw.size(), 0));
  const VectorFileHeader h = VectorFileHeader::decode(raw);
  TRELM_TRY_VOID(h.validate());
  if (h.dimension != layout.requested_dimension)
    return fail(std::string(layout.mismatch_prefix) + std::to_string(layout.requested_dimension) + ", found " +
                std::to_string(h.dimension) + layout.mismatch_suffix);
  if (h.count > 0)
    return fail(std::string(SQ8_VECTORS_FILE) + " already holds " + std::to_string(h.count) +
                " vectors; reopen the database instead of training a new quantizer");
  return {};
}

// --- The scan -------------------------------------------------------------------------------
//
// Every record's score is computed exactly as the sequential definition: each component is
// dequantized in f32 as (code / 255) * (max - min) + min, the dot product and the record's sum of
// squares are accumulated one component after another in index order, and the score is
// dot / (|q| * |v|). The sum of squares does not depend on the query, so the store keeps it per
// record. Speed comes from scoring 16 records side by side (one per SIMD lane) rather than from
// reordering any sum, so every lane follows the scalar order to the bit.

struct QueryTerms {
  const float* q;
  uint64_t dot_len;  // components that enter the dot product: min(dimension, query length)
  float norm;
};

struct CodeTerms {
  const float* min;
  const float* range;
  const float* sum_sq;  // per record
  uint64_t dimension;
};

inline float dequantized(uint8_t code, const float* min, const float* range, uint64_t i) {
  return (static_cast<float>(code) / 255.0f) * range[i] + min[i];
}

inline float finish_score(float dot, float sum_sq, float query_norm) {
  const float norm = std::sqrt(sum_sq);
  if (query_norm < ZERO_NORM || norm < ZERO_NORM) return 0.0f;
  return dot / (query_norm * norm);
}

float score_record(const uint8_t* codes, float sum_sq, const CodeTerms& c, const QueryTerms& q) {
  float dot = 0.0f;
  for (uint64_t i = 0; i < q.dot_len; ++i) dot += q.q[i] * dequantized(codes[i], c.min, c.range, i);
  return finish_score(dot, sum_sq, q.norm);
}

#if TRELM_SQ8_AVX512
// GCC 12 reports the intentionally undefined pass-through operand inside its AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Scores the 16 consecutive records at `first` into out[0..16). Components are taken 64 at a time
// from all 16 records and transposed in registers, so that each component of the 16 records
// fills one vector of 16 lanes.
// blocks_after: how many more blocks of 16 records follow `first` in the scan.
__attribute__((always_inline)) inline void score_16(const uint8_t* first, uint64_t blocks_after, const float* sum_sq,
                                                    const CodeTerms& c, const QueryTerms& q, float* out) {
  alignas(64) unsigned char tile[16 * 64];
  const uint64_t dim = c.dimension;
  const __m512 inv255 = _mm512_set1_ps(1.0f / 255.0f);
  const __m512 k255 = _mm512_set1_ps(255.0f);
  __m512 dot = _mm512_setzero_ps();
  for (uint64_t base = 0; base < q.dot_len; base += 64) {
    const uint64_t width = q.dot_len - base < 64 ? q.dot_len - base : 64;
    // Masked loads never touch bytes past the record, whose end may be the end of the map.
    const __mmask64 mask = width == 64 ? ~__mmask64{0} : (__mmask64{1} << width) - 1;
    __m512i a[16], b[16];
    for (int r = 0; r < 16; ++r) a[r] = _mm512_maskz_loadu_epi8(mask, first + r * dim + base);
    // The hardware prefetchers do not run far enough ahead of 16 interleaved streams: fetch the
    // tile that comes kPrefetchTiles later, in this block or in one of the next.
    {
      uint64_t ahead = base + kPrefetchTiles * 64, hop = 0;
      while (ahead >= dim) {
        ahead -= dim;
        ++hop;
      }
      if (hop <= blocks_after)
        for (int r = 0; r < 16; ++r)
          _mm_prefetch(reinterpret_cast<const char*>(first + (hop * 16 + r) * dim + ahead), _MM_HINT_T0);
    }
    // Four rounds of interleaving: bytes, pairs, quads, octets of records. Afterwards register
    // k's 128-bit lane L holds component 16L + k of records 0..15, in record order; register k
    // is stored at tile + 64k.
    for (int p = 0; p < 8; ++p) {
      b[2 * p] = _mm512_unpacklo_epi8(a[2 * p], a[2 * p + 1]);
      b[2 * p + 1] = _mm512_unpackhi_epi8(a[2 * p], a[2 * p + 1]);
    }
    for (int q4 = 0; q4 < 4; ++q4)
      for (int h = 0; h < 2; ++h) {
        const __m512i x = b[4 * q4 + h], y = b[4 * q4 + 2 + h];
        a[8 * h + 2 * q4] = _mm512_unpacklo_epi16(x, y);
        a[8 * h + 2 * q4 + 1] = _mm512_unpackhi_epi16(x, y);
      }
    // a[8h + 2q + g]: records 4q..4q+3 in 32-bit units, for byte 8h + 4g + u.
    for (int s = 0; s < 2; ++s)
      for (int hg = 0; hg < 4; ++hg) {
        const int h = hg >> 1, g = hg & 1;
        const __m512i x = a[8 * h + 2 * (2 * s) + g], y = a[8 * h + 2 * (2 * s + 1) + g];
        b[8 * s + 2 * hg] = _mm512_unpacklo_epi32(x, y);
        b[8 * s + 2 * hg + 1] = _mm512_unpackhi_epi32(x, y);
      }
    // b[8s + 2(2h + g) + f]: records 8s..8s+7 in 64-bit units, for byte 8h + 4g + 2f + w.
    for (int hgf = 0; hgf < 8; ++hgf) {
      const __m512i lo = _mm512_unpacklo_epi64(b[hgf], b[8 + hgf]);
      const __m512i hi = _mm512_unpackhi_epi64(b[hgf], b[8 + hgf]);
      _mm512_store_si512(tile + (2 * hgf) * 64, lo);
      _mm512_store_si512(tile + (2 * hgf + 1) * 64, hi);
    }
    // Component base + 16L + k sits at tile + 64k + 16L.
    const auto term = [&](const unsigned char* lane, int k, uint64_t i) {
      const __m512 x = _mm512_cvtepi32_ps(
          _mm512_cvtepu8_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lane + 64 * k))));
      // code / 255 correctly rounded, as a division gives it: one Newton step on x * (1/255)
      // restores the exact quotient for every code 0..255.
      const __m512 t0 = _mm512_mul_ps(x, inv255);
      const __m512 t = _mm512_fmadd_ps(_mm512_fnmadd_ps(t0, k255, x), inv255, t0);
      const __m512 v = _mm512_add_ps(_mm512_mul_ps(t, _mm512_set1_ps(c.range[i])), _mm512_set1_ps(c.min[i]));
      return _mm512_mul_ps(_mm512_set1_ps(q.q[i]), v);
    };
    for (uint64_t l0 = 0; l0 < width; l0 += 16) {
      const unsigned char* lane = tile + l0;
      const uint64_t i0 = base + l0;
      if (width - l0 >= 16) {
        // The common case, unrolled so that every tile offset is a constant.
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) dot = _mm512_add_ps(dot, term(lane, k, i0 + k));
      } else {
        for (int k = 0; k < static_cast<int>(width - l0); ++k) dot = _mm512_add_ps(dot, term(lane, k, i0 + k));
      }
    }
  }
  const __m512 norm = _mm512_sqrt_ps(_mm512_loadu_ps(sum_sq));
  const __m512 score = _mm512_div_ps(dot, _mm512_mul_ps(_mm512_set1_ps(q.norm), norm));
  __mmask16 zero = _mm512_cmp_ps_mask(norm, _mm512_set1_ps(ZERO_NORM), _CMP_LT_OQ);
  if (q.norm < ZERO_NORM) zero = 0xFFFF;
  _mm512_storeu_ps(out, _mm512_maskz_mov_ps(static_cast<__mmask16>(~zero), score));
}
#endif

// Scores records [begin, end) into out[0 .. end - begin).
void score_range(const uint8_t* records, uint64_t begin, uint64_t end, const CodeTerms& c, const QueryTerms& q,
                 float* out) {
  uint64_t i = begin;
#if TRELM_SQ8_AVX512
  for (; i + 16 <= end; i += 16) {
    const uint8_t* block = records + i * c.dimension;
    score_16(block, (end - i) / 16 - 1, c.sum_sq + i, c, q, out + (i - begin));
  }
#endif
  for (; i < end; ++i) out[i - begin] = score_record(records + i * c.dimension, c.sum_sq[i], c, q);
}
#if TRELM_SQ8_AVX512
#pragma GCC diagnostic pop
#endif

inline void sort_hits(std::vector<SearchHit>& hits, size_t m) {
  if (m < hits.size()) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(m - 1), hits.end(), hit_before);
    hits.resize(m);
  }
  std::sort(hits.begin(), hits.end(), hit_before);
}

}  // namespace

VectorFileLayout ScalarQuantizedStorage::file_layout(uint64_t dimension) {
  return VectorFileLayout{
      .file_name = SQ8_VECTORS_FILE,
      .kind = StorageKind::Sq8,
      .header_dimension = dimension,
      .record_bytes = dimension,
      .open_check = VectorFileLayout::OpenCheck::ValidateDimension,
      .requested_dimension = dimension,
      .mismatch_prefix = "Dimension mismatch: expected ",
      .mismatch_suffix = "",
      .sq8_flush = true,
      // add() runs the whole flush itself past SQ8_FLUSH_THRESHOLD, so that the header and the
      // map follow the records; the file never spills on its own.
      .spill_threshold = std::numeric_limits<size_t>::max(),
  };
}

ScalarQuantizedStorage::ScalarQuantizedStorage(VectorFile file, ScalarQuantizer quantizer, uint64_t dimension)
    : file_(std::move(file)), quantizer_(std::move(quantizer)), dimension_(dimension) {
  range_.resize(quantizer_.min.size());
  for (size_t j = 0; j < range_.size(); ++j) range_[j] = quantizer_.max[j] - quantizer_.min[j];
  fill_sums();
}

void ScalarQuantizedStorage::fill_sums() {
  // Records that reached the map without passing through add() (already in the file when it was
  // opened): as many as the map really holds, never the header's word alone.
  const uint64_t from = sum_sq_.size(), to = file_.available();
  if (to <= from) return;
  sum_sq_.resize(to);
  pool_for(tbb::blocked_range<uint64_t>(from, to), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i) sum_sq_[i] = record_sum_sq(file_.record(i));
  });
}

Result<void> ScalarQuantizedStorage::flush() {
  TRELM_TRY_VOID(file_.flush());
  fill_sums();
  return {};
}

void ScalarQuantizedStorage::withdraw(uint64_t n) {
  file_.withdraw(n);
  if (sum_sq_.size() > file_.count()) sum_sq_.resize(file_.count());
}

Result<void> ScalarQuantizedStorage::discard() {
  sum_sq_.clear();
  return file_.reset_empty();
}

float ScalarQuantizedStorage::record_sum_sq(const uint8_t* codes) const {
  float sum = 0.0f;
  for (uint64_t i = 0; i < dimension_; ++i) {
    const float v = dequantized(codes[i], quantizer_.min.data(), range_.data(), i);
    sum += v * v;
  }
  return sum;
}

Result<ScalarQuantizedStorage> ScalarQuantizedStorage::create(const std::filesystem::path& dir, uint64_t dimension,
                                                              const FloatRows& training) {
  auto quantizer = ScalarQuantizer::train(training);
  if (!quantizer) return fail(std::move(quantizer).error());
  // Every record is coded component by component with this quantizer, so the two must agree.
  if (quantizer->dimension != dimension)
    return fail("Training vectors have dimension " + std::to_string(quantizer->dimension) + ", expected " +
                std::to_string(dimension));
  const VectorFileLayout layout = file_layout(dimension);
  TRELM_TRY_VOID(check_vectors_file_reusable(dir, layout));
  // Replaced whole, never rewritten in place, so a crash mid-write leaves the old quantizer; it is
  // on disk before any record coded with it.
  TRELM_TRY_VOID(write_file_atomically(dir / SCALAR_QUANTIZER_FILE, quantizer->to_bytes()));
  auto file = VectorFile::open(dir, layout);
  if (!file) return fail(std::move(file).error());
  return ScalarQuantizedStorage(std::move(*file), std::move(*quantizer), dimension);
}

Result<ScalarQuantizedStorage> ScalarQuantizedStorage::open_existing(const std::filesystem::path& dir,
                                                                     uint64_t dimension) {
  // Reopening never creates the records file: without it there is no store to reopen.
  struct stat st;
  if (::lstat((dir / SQ8_VECTORS_FILE).c_str(), &st) != 0)
    return fail(Error::last_os().context(std::string("Failed to open ") + SQ8_VECTORS_FILE));
  // The header first, so that a store opened with another dimension hears about the dimension.
  auto file = VectorFile::open(dir, file_layout(dimension));
  if (!file) return fail(std::move(file).error());
  auto quantizer = read_quantizer_file(dir, dimension);
  if (!quantizer) return fail(std::move(quantizer).error());
  return ScalarQuantizedStorage(std::move(*file), std::move(*quantizer), dimension);
}

bool ScalarQuantizedStorage::exists(const std::filesystem::path& dir) {
  // A link in either place counts as there, so that opening refuses it rather than passing it by.
  struct stat st;
  return ::lstat((dir / SCALAR_QUANTIZER_FILE).c_str(), &st) == 0 && ::lstat((dir / SQ8_VECTORS_FILE).c_str(), &st) == 0;
}

Result<uint64_t> ScalarQuantizedStorage::add(std::span<const float> vector) {
  if (vector.size() != dimension_)
    return fail("Vector dimension " + std::to_string(vector.size()) + " doesn't match expected " +
                std::to_string(dimension_));
  const uint64_t index = file_.count();
  scratch_.resize(dimension_);
  quantizer_.quantize(vector, scratch_.data());
  TRELM_TRY_VOID(file_.append(scratch_.data(), 1));  // on failure nothing of it is kept
  const bool summed = sum_sq_.size() == index;
  if (summed) sum_sq_.push_back(record_sum_sq(scratch_.data()));
  if (file_.buffered_bytes() > SQ8_FLUSH_THRESHOLD) {
    if (auto r = file_.flush(); !r) {
      // The caller is told this record failed, so it must not stay behind under its index.
      file_.withdraw(1);
      if (summed) sum_sq_.pop_back();
      return fail(std::move(r).error());
    }
  }
  return index;
}

Result<std::vector<SearchHit>> ScalarQuantizedStorage::search(std::span<const float> query, uint64_t k,
                                                              const LiveSet* live) const {
  const uint64_t n = count();
  if (n == 0) return std::vector<SearchHit>{};
  const uint8_t* records = file_.records_base();
  if (!records) return fail("No mmap available");
  // Records outside the map are skipped; k never sizes anything beyond the records there are.
  const uint64_t scan_n = std::min<uint64_t>(file_.available(), sum_sq_.size());
  const uint64_t m = k < scan_n ? k : scan_n;
  if (m == 0) return std::vector<SearchHit>{};

  const auto query_norm = [](std::span<const float> v) {
    float sum_sq = 0.0f;
    for (float x : v) sum_sq += x * x;
    return std::sqrt(sum_sq);
  };
  float norm = query_norm(query);
  std::vector<float> lifted;
  if (norm < ZERO_NORM && lift_short_query(query, lifted)) {
    query = lifted;
    norm = query_norm(query);
  }
  const QueryTerms q{query.data(), std::min<uint64_t>(dimension_, query.size()), norm};
  const CodeTerms c{quantizer_.min.data(), range_.data(), sum_sq_.data(), dimension_};
  const uint64_t chunks = (scan_n + SCAN_CHUNK - 1) / SCAN_CHUNK;
  auto score_chunk = [&](uint64_t chunk, float* scores, auto&& emit) {
    const uint64_t b = chunk * SCAN_CHUNK, e = std::min(b + SCAN_CHUNK, scan_n);
    score_range(records, b, e, c, q, scores);
    for (uint64_t i = b; i < e; ++i)
      if (!live || live->contains(i)) emit(SearchHit{i, scores[i - b]});
  };

  if (m * 4 >= scan_n) {
    // (Nearly) every hit is wanted: keep them all and sort once.
    std::vector<std::vector<SearchHit>> parts(chunks);
    pool_for(tbb::blocked_range<uint64_t>(0, chunks), [&](const tbb::blocked_range<uint64_t>& r) {
      float scores[SCAN_CHUNK];
      for (uint64_t ch = r.begin(); ch != r.end(); ++ch) {
        parts[ch].reserve(SCAN_CHUNK);
        score_chunk(ch, scores, [&](const SearchHit& h) { parts[ch].push_back(h); });
      }
    });
    std::vector<SearchHit> all;
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    all.reserve(total);
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    sort_hits(all, static_cast<size_t>(m));
    return all;
  }

  // Each task keeps its best m under the total order (score, then index), so the union of the
  // survivors holds the exact top m of the whole scan.
  struct Body {
    decltype(score_chunk)& score;
    TopCandidates top;
    size_t m;
    Body(decltype(score_chunk)& s, size_t mm) : score(s), top(mm), m(mm) {}
    Body(Body& o, tbb::split) : score(o.score), top(o.m), m(o.m) {}
    void operator()(const tbb::blocked_range<uint64_t>& r) {
      float scores[SCAN_CHUNK];
      for (uint64_t ch = r.begin(); ch != r.end(); ++ch)
        score(ch, scores, [&](const SearchHit& h) {
          if (top.wants(h)) top.push(h);
        });
    }
    void join(Body& o) { top.merge(o.top); }
  };
  Body body(score_chunk, static_cast<size_t>(m));
  pool_reduce(tbb::blocked_range<uint64_t>(0, chunks), body);
  auto hits = body.top.take();
  sort_hits(hits, static_cast<size_t>(m));
  return hits;
}

}  // namespace trelm
