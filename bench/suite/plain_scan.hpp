// What trelm's flat scan is measured against besides FAISS: the store file mapped as it lies on
// disk, and the obvious exact scan of it that an engineer writes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace bench {

// Read-only map of a store file, so that peers read the very pages trelm scans.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& p);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  size_t size_ = 0;
  const unsigned char* data_ = nullptr;
};

// The exact scan a competent engineer writes first: every record's inverse norm computed once, then
// per query an AVX-512 dot product with each record on the worker threads (TBB, capped at the
// suite's thread count like trelm's own pool), each task keeping its k best in a small heap, the
// heaps merged at the end.
class PlainScan {
 public:
  PlainScan(const float* records, size_t n, size_t dim);
  // Row indexes of the k most similar records, best first.
  std::vector<int64_t> search(const float* query, size_t k) const;

 private:
  const float* row(size_t i) const { return records_ + i * dim_; }
  const float* records_;
  size_t n_, dim_;
  std::vector<float> inv_norm_;
};

}  // namespace bench
