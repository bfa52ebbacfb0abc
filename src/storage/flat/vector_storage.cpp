/*
 * Keeps full-precision float32 vectors in a VectorFile and answers exact cosine top-k by scanning
 * the readable records. Batches are checked whole, appended and written out, and taken back if the
 * write fails. Inverse record norms live in a NormCache that is filled lazily up to available() by
 * the first scan after records arrive, and cut back on withdraw. Both searches call
 * record_inverse_norms before scanning, because score_rows reads the cache without locking.
 * score_rows turns lane_dot_block dot products into similarities.
 */
#include "storage/flat/vector_storage.hpp"

#include <tbb/task_arena.h>

#include <algorithm>

#include "storage/scan.hpp"
#include "utils/distance/distance.hpp"

namespace trelm {

Result<VectorStorage> VectorStorage::open(const std::filesystem::path& dir, uint64_t dimension) {
  VectorFileLayout layout{
      .file_name = "vectors.bin",
      .kind = StorageKind::Flat,
      .header_dimension = dimension,
      .record_bytes = dimension * sizeof(float),
      .open_check = VectorFileLayout::OpenCheck::ValidateDimension,
      .requested_dimension = dimension,
      .mismatch_prefix = "Database dimension mismatch: expected ",
      .mismatch_suffix = ". Cannot change dimension of existing database.",
  };
  auto f = VectorFile::open(dir, layout);
  if (!f) return fail(std::move(f).error());
  return VectorStorage(std::move(*f), dimension);
}

Result<std::vector<uint64_t>> VectorStorage::add_batch(const FloatRows& vectors) {
  // Every row is checked before anything is appended, so one bad row leaves the file untouched.
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors.row(i).size() != dimension_)
      return fail("Vector " + std::to_string(i) + " dimension mismatch: expected " + std::to_string(dimension_) +
                  ", got " + std::to_string(vectors.row(i).size()));
  }
  // The new rows get indexes first through first + n - 1; with count 10 and 3 rows, they are 10,
  // 11 and 12.
  const uint64_t first = file_.count();
  // All rows share the dimension, so the batch is one contiguous run of records.
  TRELM_TRY_VOID(file_.append(vectors.values().data(), vectors.size()));
  if (auto r = file_.write_out(); !r) {
    // The caller is told these rows failed, so they must not stay behind under their indexes.
    file_.withdraw(vectors.size());
    return fail(std::move(r).error());
  }
  std::vector<uint64_t> out(vectors.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = first + i;
  return out;
}

void VectorStorage::withdraw(uint64_t n) {
  file_.withdraw(n);
  // Withdrawn indexes are handed out again to new rows, whose norms must be computed afresh.
  const uint64_t keep = std::min(norms_->valid.load(std::memory_order_relaxed), file_.count());
  norms_->valid.store(keep, std::memory_order_relaxed);
}

const float* VectorStorage::record_inverse_norms() const {
  const uint64_t want = file_.available();
  NormCache& c = *norms_;
  // This is double-checked: the acquire fast path skips the lock once the cache is filled, and the
  // value is re-read under the lock, so concurrent first scans fill [from, want) only once.
  if (c.valid.load(std::memory_order_acquire) >= want) return c.inverse.data();
  std::lock_guard lock(c.fill);
  const uint64_t from = c.valid.load(std::memory_order_relaxed);
  if (from < want) {
    // The resize may move the buffer, which is why score_rows fetches norms_->inverse.data()
    // itself rather than keeping an older pointer.
    c.inverse.resize(want);
    // Isolated: while this thread holds the lock it must not pick up another scan's task that
    // would wait for the same lock.
    tbb::this_task_arena::isolate([&] {
      pool_for(tbb::blocked_range<uint64_t>(from, want, SCAN_CHUNK), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t i = r.begin(); i != r.end(); ++i) {
          const float* rec = get_ptr(i);
          c.inverse[i] = vector_inverse_norm(rec, dimension_);
        }
      });
    });
    // The release store pairs with the acquire load above, so a thread that sees valid >= want
    // also sees the filled values.
    c.valid.store(want, std::memory_order_release);
  }
  return c.inverse.data();
}

namespace {
float query_inverse_norm(std::span<const float> q) { return vector_inverse_norm(q.data(), q.size()); }
}  // namespace

void VectorStorage::score_rows(const float* const* queries, const float* inv_norms, size_t nq, uint64_t begin,
                               uint64_t end, float* scores) const {
  const float* inv_records = norms_->inverse.data();
  const auto* base = reinterpret_cast<const float*>(file_.records_base());
  const uint64_t stride = file_.record_bytes() / sizeof(float);
  // Rows in groups that stay in the core's own cache while every query of the tile reads them.
  const uint64_t group = nq == 1 ? end - begin : std::max<uint64_t>(4, (16384 / file_.record_bytes()) / 4 * 4);
  const uint64_t readable = file_.available();
  for (uint64_t g = begin; g < end; g += group) {
    const uint64_t ge = std::min(g + group, end);
    if (nq > 1) {
      // The next group is fetched while this one is scored by every query: its first reads would
      // otherwise wait on memory.
      const char* next = reinterpret_cast<const char*>(base + ge * stride);
      // The range is clamped to available(), so the prefetch never touches records past the
      // readable prefix; it steps in 64-byte lines.
      const uint64_t bytes = (std::min(ge + group, readable) - std::min(ge, readable)) * file_.record_bytes();
      for (uint64_t off = 0; off < bytes; off += 64) __builtin_prefetch(next + off, 0, 3);
    }
    // Query j's scores start at j * SCAN_CHUNK, offset by the group's position in [begin, end), so
    // end - begin must not exceed SCAN_CHUNK.
    for (size_t j = 0; j < nq; j += LANE_DOT_QUERIES)
      lane_dot_block(queries + j, std::min(LANE_DOT_QUERIES, nq - j), base + g * stride, stride, ge - g, dimension_,
                     scores + j * SCAN_CHUNK + (g - begin), SCAN_CHUNK);
  }
  // Dot products are turned into similarities in place, using each query's inverse norm and the
  // cached inverse norms of records [begin, end).
  for (size_t j = 0; j < nq; ++j)
    similarities_from_dots(scores + j * SCAN_CHUNK, inv_norms[j], inv_records + begin, end - begin,
                           scores + j * SCAN_CHUNK);
}

std::vector<SearchHit> VectorStorage::search(std::span<const float> query, uint64_t k, const LiveSet* live) const {
  const uint64_t n = count();
  if (n == 0 || k == 0) return {};
  const uint64_t m = k < n ? k : n;
  // A query of the wrong length is not an error: every record scores 0, and chunked_scan still
  // picks m hits among them.
  if (query.size() != dimension_)
    return chunked_scan(n, file_.available(), m, live, [](uint64_t begin, uint64_t end, float* scores) {
      std::fill(scores, scores + (end - begin), 0.0f);
    });
  record_inverse_norms();
  const float* q = query.data();
  const float inv_q = query_inverse_norm(query);
  return chunked_scan(n, file_.available(), m, live,
                      [&](uint64_t begin, uint64_t end, float* scores) { score_rows(&q, &inv_q, 1, begin, end, scores); });
}

// Each query's fit and inverse norm are computed once, before the scan; a query that does not fit
// gets inverse norm 0 and is never passed to score_rows.
std::vector<std::vector<SearchHit>> VectorStorage::search_batch(const FloatRows& queries, uint64_t k,
                                                                const LiveSet* live) const {
  const uint64_t n = count();
  if (n == 0 || k == 0) return std::vector<std::vector<SearchHit>>(queries.size());
  record_inverse_norms();
  const size_t nq = queries.size();
  std::vector<const float*> rows(nq);
  std::vector<float> inv(nq);
  std::vector<uint8_t> fits(nq);
  for (size_t i = 0; i < nq; ++i) {
    rows[i] = queries.row(i).data();
    fits[i] = queries.row(i).size() == dimension_;
    inv[i] = fits[i] ? query_inverse_norm(queries.row(i)) : 0.0f;
  }
  return chunked_scan_batch(n, file_.available(), k < n ? k : n, live, nq,
                            [&](size_t q0, size_t tile, uint64_t begin, uint64_t end, float* scores) {
                              // A query of another length scores 0 everywhere and is scored alone.
                              size_t j = 0;
                              // Runs of fitting queries [j, e) are scored together, the misfit at
                              // e is zero-filled, and the loop resumes after it. For example, with
                              // fits 1,1,0,1 and a tile of 4, queries 0 and 1 are scored, query 2
                              // is zeroed, and query 3 is scored alone.
                              while (j < tile) {
                                size_t e = j;
                                while (e < tile && fits[q0 + e]) ++e;
                                if (e > j) score_rows(&rows[q0 + j], &inv[q0 + j], e - j, begin, end, scores + j * SCAN_CHUNK);
                                if (e < tile) std::fill(scores + e * SCAN_CHUNK, scores + e * SCAN_CHUNK + (end - begin), 0.0f);
                                j = e + 1;
                              }
                            });
}

}  // namespace trelm
