#pragma once
// The file protocol shared by the three vector stores (vectors.bin, sq8_vectors.bin,
// quantized_vectors.bin): a 24-byte header, then fixed-size records back to back.
//
// Records are position-addressed: record i always lives at 24 + i * record_bytes, whatever the
// file's length, so bytes left past the counted records by a crash can never shift new records.
// A flush syncs the records before it rewrites the header count, so the header never counts
// records that are not on disk. Readers see only what the map really holds.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace trelm {

inline constexpr uint32_t VECTOR_FILE_MAGIC = 0x54724C6D;
inline constexpr uint16_t FORMAT_VERSION = 4;
inline constexpr uint64_t HEADER_SIZE = 24;
inline constexpr uint64_t MAX_HEADER_DIMENSION = 65535;
inline constexpr uint64_t MIN_DIMENSION = 128;
inline constexpr uint64_t MAX_DIMENSION = 4096;
inline constexpr size_t WRITE_BUFFER_SIZE = 8 * 1024 * 1024;

enum class StorageKind : uint16_t { Flat = 0, Sq8 = 1, Pq = 2 };

struct VectorFileHeader {
  uint32_t magic = VECTOR_FILE_MAGIC;
  uint16_t version = FORMAT_VERSION;
  uint16_t dimension = 0;
  uint64_t count = 0;
  uint16_t kind = 0;

  std::array<unsigned char, HEADER_SIZE> encode() const;
  static VectorFileHeader decode(std::span<const unsigned char, HEADER_SIZE> bytes);
  Result<void> validate() const;
};

// What distinguishes one store's file from another's.
struct VectorFileLayout {
  const char* file_name;
  StorageKind kind;
  uint64_t header_dimension;  // written into a new file's header and at every flush
  uint64_t record_bytes;
  // ValidateDimension: magic, version, the 128..4096 range, then the requested dimension.
  // MatchKindAndDimension: magic, version, then kind and requested dimension; no range, since a
  // quantized file carries its training dimension, which may lie outside it.
  enum class OpenCheck { ValidateDimension, CountOnly, MatchKindAndDimension } open_check;
  uint64_t requested_dimension;      // compared with an existing header (ValidateDimension)
  const char* mismatch_prefix;       // "{prefix}{requested}, found {found}{suffix}"
  const char* mismatch_suffix;
  // The SQ8 store writes its buffer out at every flush and once more than this many bytes wait.
  bool sq8_flush = false;
  size_t spill_threshold = WRITE_BUFFER_SIZE;
};

// The checks layout.open_check asks of an existing file's header, with the stores' messages.
Result<void> check_existing_header(const VectorFileHeader& h, const VectorFileLayout& layout);

class VectorFile {
 public:
  static Result<VectorFile> open(const std::filesystem::path& dir, const VectorFileLayout& layout);

  VectorFile(VectorFile&& o) noexcept;
  VectorFile& operator=(VectorFile&& o) noexcept;
  VectorFile(const VectorFile&) = delete;
  VectorFile& operator=(const VectorFile&) = delete;
  ~VectorFile();  // close: a flush whose error is ignored

  // Appends n whole records through the buffer. On failure count() is unchanged and nothing
  // of this call stays buffered.
  Result<void> append(const void* records, uint64_t n);
  // Writes the buffered records to their positions in the file.
  Result<void> write_out();
  Result<void> flush();
  // Takes back the last n records appended since the last flush, for a caller whose own step
  // after the append failed: buffered ones are dropped, ones already written become a tail that
  // the next flush with records to write cuts off (rewriting the header after it).
  void withdraw(uint64_t n);
  // Makes the file an empty store again (header counting nothing, no records), for a caller that
  // gives up a half-filled store so that nothing of it can ever be read back.
  Result<void> reset_empty();

  uint64_t count() const { return count_; }
  uint64_t flushed_count() const { return flushed_count_; }
  uint64_t record_bytes() const { return layout_.record_bytes; }
  size_t buffered_bytes() const { return buffer_.size(); }

  // Records readable through the map: min(count, records the map holds).
  uint64_t available() const { return available_; }
  // Record i, or nullptr when it is not readable.
  const unsigned char* record(uint64_t i) const {
    return i < available_ ? map_ + HEADER_SIZE + i * layout_.record_bytes : nullptr;
  }
  const unsigned char* records_base() const { return map_ ? map_ + HEADER_SIZE : nullptr; }

 private:
  VectorFile() = default;
  Result<void> remap(bool keep_old_on_failure);
  void unmap() noexcept;
  void close() noexcept;
  void update_available() noexcept;
  Result<void> write_header();
  Result<void> pwrite_parallel(const void* data, size_t n, uint64_t offset);

  VectorFileLayout layout_{};
  int fd_ = -1;
  unsigned char* map_ = nullptr;
  size_t map_len_ = 0;
  uint64_t count_ = 0;
  uint64_t flushed_count_ = 0;
  uint64_t available_ = 0;
  bool needs_header_ = false;  // existing file shorter than a header: write one before any record
  bool stale_tail_ = false;    // the file may hold bytes past the last written record
  // The header counts more records than the file holds (damage): readers stay bounded by the
  // map, and appends are refused so that no index is ever handed out past the real records.
  bool count_exceeds_file_ = false;
  std::vector<unsigned char> buffer_;
  uint64_t buffer_first_ = 0;  // record index of the buffer's first byte
};

}  // namespace trelm
