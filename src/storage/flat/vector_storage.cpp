#include "storage/flat/vector_storage.hpp"

#include <algorithm>

#include "storage/scan.hpp"
#include "utils/distance/distance.hpp"

namespace trelm {

Result<VectorStorage> VectorStorage::open(const std::filesystem::path& dir, uint64_t dimension) {
  VectorFileLayout spec{
      .file_name = "vectors.bin",
      .kind = StorageKind::Flat,
      .header_dimension = dimension,
      .record_bytes = dimension * sizeof(float),
      .open_check = VectorFileLayout::OpenCheck::ValidateDimension,
      .requested_dimension = dimension,
      .mismatch_prefix = "Database dimension mismatch: expected ",
      .mismatch_suffix = ". Cannot change dimension of existing database.",
  };
  auto f = VectorFile::open(dir, spec);
  if (!f) return fail(std::move(f).error());
  return VectorStorage(std::move(*f), dimension);
}

Result<std::vector<uint64_t>> VectorStorage::add_batch(const FloatRows& vectors) {
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors.row(i).size() != dimension_)
      return fail("Vector " + std::to_string(i) + " dimension mismatch: expected " + std::to_string(dimension_) +
                  ", got " + std::to_string(vectors.row(i).size()));
  }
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

void VectorStorage::score_rows(std::span<const float> query, uint64_t begin, uint64_t end, float* scores) const {
  if (query.size() != dimension_) {
    for (uint64_t i = begin; i < end; ++i) scores[i - begin] = 0.0f;
    return;
  }
  const auto cos = distance_kernels().cos;
  const unsigned char* base = file_.records_base();
  const uint64_t stride = file_.record_bytes();
  const uint64_t readable = file_.available();
  // Software prefetch a few rows ahead (about 2 KiB, at least two rows) into all cache levels:
  // short rows are otherwise latency-bound, and the non-temporal hint measured slower.
  const uint64_t rows_ahead = std::max<uint64_t>(2, 2048 / stride);
  for (uint64_t i = begin; i < end; ++i) {
    const unsigned char* rec = base + i * stride;
    if (i + rows_ahead < readable) {
      const unsigned char* ahead = rec + rows_ahead * stride;
      for (uint64_t off = 0; off < stride; off += 64) __builtin_prefetch(ahead + off, 0, 3);
    }
    double d;
    cos(query.data(), rec, query.size(), &d);
    scores[i - begin] = 1.0f - static_cast<float>(d) * 0.5f;
  }
}

std::vector<SearchHit> VectorStorage::search(std::span<const float> query, uint64_t k, const LiveSet* live) const {
  const uint64_t n = count();
  if (n == 0 || k == 0) return {};
  return chunked_scan(n, file_.available(), k < n ? k : n, live,
                      [&](uint64_t begin, uint64_t end, float* scores) { score_rows(query, begin, end, scores); });
}

std::vector<std::vector<SearchHit>> VectorStorage::search_batch(const FloatRows& queries, uint64_t k,
                                                                const LiveSet* live) const {
  const uint64_t n = count();
  if (n == 0 || k == 0) return std::vector<std::vector<SearchHit>>(queries.size());
  return chunked_scan_batch(n, file_.available(), k < n ? k : n, live, queries.size(),
                            [&](size_t q, uint64_t begin, uint64_t end, float* scores) {
                              score_rows(queries.row(q), begin, end, scores);
                            });
}

}  // namespace trelm
