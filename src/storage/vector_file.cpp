/*
 * VectorFile keeps a 24-byte header followed by fixed-size records, takes appends through an
 * in-memory buffer and lets readers reach the records through a read-only shared map. open reads
 * or creates the header, checks it as the layout asks, and records whether the file runs past the
 * counted records or falls short of them. append buffers records or writes large batches straight
 * to the file, and write_out puts the buffer at its records' offset. flush cuts any stale tail,
 * syncs, rewrites the header count, syncs again and remaps. flushed_count_ marks what the header
 * acknowledges; withdraw only takes back records after it, and available_ bounds readers by the
 * map.
 */
#include "storage/vector_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/file_io.hpp"
#include "core/le_codec.hpp"
#include "core/pool_order.hpp"

namespace trelm {

namespace {

// Retries only while a signal interrupts the sync; any other failure returns nonzero with errno
// set.
int fsync_retry(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// 24 + n * record_bytes as a file offset, or false when it does not fit one.
bool record_offset(uint64_t n, uint64_t record_bytes, uint64_t& out) {
  constexpr uint64_t max_off = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  // The bound is checked by division so the product cannot overflow: with record_bytes 512, n may
  // be at most (max_off - 24) / 512. A record size of 0 always yields offset 24.
  if (record_bytes != 0 && n > (max_off - HEADER_SIZE) / record_bytes) return false;
  out = HEADER_SIZE + n * record_bytes;
  return true;
}

// Gives "0x" and eight uppercase hex digits; ten characters plus the terminator fit the 16-byte
// buffer.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

// Field order is magic 4 bytes, version 2, dimension 2, count 8, kind 2, then 6 zero bytes: 24
// bytes, exactly HEADER_SIZE.
std::array<unsigned char, HEADER_SIZE> VectorFileHeader::encode() const {
  ByteWriter w;
  w.u32(magic);
  w.u16(version);
  w.u16(dimension);
  w.u64(count);
  w.u16(kind);
  w.bytes("\0\0\0\0\0\0", 6);
  std::array<unsigned char, HEADER_SIZE> out{};
  std::memcpy(out.data(), w.data().data(), HEADER_SIZE);
  return out;
}

// Reads the fields in encode's order and ignores the 6 padding bytes.
VectorFileHeader VectorFileHeader::decode(std::span<const unsigned char, HEADER_SIZE> bytes) {
  ByteReader r(bytes);
  VectorFileHeader h;
  h.magic = *r.u32();
  h.version = *r.u16();
  h.dimension = *r.u16();
  h.count = *r.u64();
  h.kind = *r.u16();
  return h;
}

Result<void> VectorFileHeader::validate() const {
  if (magic != VECTOR_FILE_MAGIC)
    return fail("Invalid magic number: expected " + hex8(VECTOR_FILE_MAGIC) + ", got " + hex8(magic));
  // Older versions are accepted; only a newer one is refused.
  if (version > FORMAT_VERSION) return fail("Unsupported version: " + std::to_string(version));
  if (dimension < MIN_DIMENSION || dimension > MAX_DIMENSION)
    return fail("Invalid dimension: " + std::to_string(dimension));
  return {};
}

Result<void> check_existing_header(const VectorFileHeader& h, const VectorFileLayout& layout) {
  using Check = VectorFileLayout::OpenCheck;
  // CountOnly accepts any header, so not even the dimension is compared.
  if (layout.open_check == Check::CountOnly) return {};
  if (layout.open_check == Check::ValidateDimension) {
    TRELM_TRY_VOID(h.validate());
  } else {
    if (h.magic != VECTOR_FILE_MAGIC)
      return fail("Invalid magic number: expected " + hex8(VECTOR_FILE_MAGIC) + ", got " + hex8(h.magic));
    if (h.version > FORMAT_VERSION) return fail("Unsupported version: " + std::to_string(h.version));
    if (h.kind != static_cast<uint16_t>(layout.kind))
      return fail(std::string("Storage kind mismatch in ") + layout.file_name + ": expected " +
                  std::to_string(static_cast<uint16_t>(layout.kind)) + ", found " + std::to_string(h.kind));
  }
  // Both checking modes end here. The message reads prefix, requested, ", found ", found, suffix.
  if (h.dimension != layout.requested_dimension)
    return fail(std::string(layout.mismatch_prefix) + std::to_string(layout.requested_dimension) + ", found " +
                std::to_string(h.dimension) + layout.mismatch_suffix);
  return {};
}

Result<VectorFile> VectorFile::open(const std::filesystem::path& dir, const VectorFileLayout& layout) {
  const std::filesystem::path path = dir / layout.file_name;
  const std::string open_context = std::string("Failed to open ") + layout.file_name;
  struct stat st;
  // lstat does not follow a link, so `existed` describes the directory entry itself, taken before
  // open may create it.
  const bool existed = ::lstat(path.c_str(), &st) == 0;

  VectorFile f;
  f.layout_ = layout;
  // A link planted in the directory is refused rather than written through.
  auto opened = open_regular(path, O_RDWR | O_CREAT);
  if (!opened) return fail(std::move(opened).error().context(open_context));
  // From here f owns the descriptor, so every failing return below closes it through f's
  // destructor.
  f.fd_ = opened->release();

  if (!existed) {
    // A dimension above the 16-bit header field is refused before anything is written, instead of
    // being truncated.
    if (layout.header_dimension > MAX_HEADER_DIMENSION)
      return fail("Dimension " + std::to_string(layout.header_dimension) + " exceeds maximum " +
                  std::to_string(MAX_HEADER_DIMENSION));
    TRELM_TRY_VOID(f.write_header());
    if (fsync_retry(f.fd_) != 0) return fail(Error::last_os());
  } else {
    if (::fstat(f.fd_, &st) != 0) return fail(Error::last_os());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size >= HEADER_SIZE) {
      std::array<unsigned char, HEADER_SIZE> raw;
      TRELM_TRY_VOID(read_exact(f.fd_, raw.data(), HEADER_SIZE, 0));
      const VectorFileHeader h = VectorFileHeader::decode(raw);
      TRELM_TRY_VOID(check_existing_header(h, layout));
      f.count_ = h.count;
      uint64_t end;
      // Example with record_bytes 512 and count 10: end = 24 + 5120 = 5144. A 6000-byte file has a
      // stale tail. A 5000-byte file holds fewer records than counted, and appends will be
      // refused.
      const bool representable = record_offset(f.count_, layout.record_bytes, end);
      f.stale_tail_ = representable && size > end;
      f.count_exceeds_file_ = !representable || size < end;
    } else {
      // A file too short for a header is treated as empty, and its header is written before the
      // first record. Any bytes it already has form a stale tail.
      f.count_ = 0;
      f.needs_header_ = true;
      f.stale_tail_ = size > 0;
    }
  }
  // Everything counted at open counts as flushed, and the next buffered record starts at index
  // count_.
  f.flushed_count_ = f.count_;
  f.buffer_first_ = f.count_;
  TRELM_TRY_VOID(f.remap(false));
  return f;
}

VectorFile::VectorFile(VectorFile&& o) noexcept { *this = std::move(o); }

// Closes this object's own file first, which flushes it. It then takes o's descriptor and map,
// leaving o with fd -1 and no map, so o's destructor touches nothing.
VectorFile& VectorFile::operator=(VectorFile&& o) noexcept {
  if (this != &o) {
    close();
    layout_ = o.layout_;
    fd_ = std::exchange(o.fd_, -1);
    map_ = std::exchange(o.map_, nullptr);
    map_len_ = std::exchange(o.map_len_, 0);
    count_ = o.count_;
    flushed_count_ = o.flushed_count_;
    available_ = std::exchange(o.available_, 0);
    needs_header_ = o.needs_header_;
    stale_tail_ = o.stale_tail_;
    count_exceeds_file_ = o.count_exceeds_file_;
    buffer_ = std::move(o.buffer_);
    buffer_first_ = o.buffer_first_;
  }
  return *this;
}

VectorFile::~VectorFile() { close(); }

void VectorFile::close() noexcept {
  if (fd_ >= 0) {
    (void)flush();
    (void)write_out();
    ::close(fd_);
    fd_ = -1;
  }
  unmap();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void VectorFile::unmap() noexcept {
  if (map_) ::munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
  available_ = 0;
}

void VectorFile::update_available() noexcept {
  if (!map_ || map_len_ <= HEADER_SIZE || layout_.record_bytes == 0) {
    available_ = 0;
    return;
  }
  // Only whole records count: a map of 24 + 1000 bytes with 512-byte records holds 1, and
  // available_ is min(1, count_).
  const uint64_t held = (map_len_ - HEADER_SIZE) / layout_.record_bytes;
  available_ = held < count_ ? held : count_;
}

Result<void> VectorFile::remap(bool keep_old_on_failure) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    if (!keep_old_on_failure) unmap();
    return fail(Error::last_os());
  }
  const size_t len = static_cast<size_t>(st.st_size);
  // With keep_old_on_failure the previous map stays readable if fstat or mmap fails. A file no
  // longer than the header leaves no map at all.
  if (!keep_old_on_failure) unmap();
  if (len <= HEADER_SIZE) {
    unmap();
    return {};
  }
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return fail(Error::last_os());
  // The old map is released only once the new one exists.
  unmap();
  map_ = static_cast<unsigned char*>(p);
  map_len_ = len;
  update_available();
  return {};
}

// Large batches: the file is first extended to its new length (a sparse extension), so that no
// write has to grow the file as well as fill it; then the pieces go to the page cache from several
// threads. Any failing piece fails the whole write; the extension is a tail past the counted
// records, cut at the next flush.
Result<void> VectorFile::pwrite_parallel(const void* data, size_t n, uint64_t offset) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(Error::last_os());
  if (static_cast<uint64_t>(st.st_size) < offset + n) {
    if (::ftruncate(fd_, static_cast<off_t>(offset + n)) != 0) return fail(Error::last_os());
  }
  // Pieces are 32 MiB. A 100 MiB batch makes 4 pieces, the last one 4 MiB; a batch of one piece or
  // less is a single write.
  constexpr size_t kPiece = size_t{32} << 20;
  if (n <= kPiece) return trelm::pwrite_all(fd_, data, n, offset);
  const size_t pieces = (n + kPiece - 1) / kPiece;
  std::atomic<int> first_error{0};
  pool_for(size_t{0}, pieces, [&](size_t i) {
    // After a recorded error, pieces not yet begun are skipped, while ones already running still
    // finish.
    if (first_error.load(std::memory_order_relaxed) != 0) return;
    const size_t begin = i * kPiece, len = std::min(kPiece, n - begin);
    if (auto r = trelm::pwrite_all(fd_, static_cast<const unsigned char*>(data) + begin, len, offset + begin); !r) {
      int expected = 0;
      // Only the first error is kept; a failure with no OS code is reported as EIO.
      first_error.compare_exchange_strong(expected, r.error().os_code() ? r.error().os_code() : EIO);
    }
  });
  if (int err = first_error.load()) return fail_os(err);
  return {};
}

Result<void> VectorFile::write_header() {
  if (layout_.header_dimension > MAX_HEADER_DIMENSION)
    return fail("Dimension " + std::to_string(layout_.header_dimension) + " exceeds maximum " +
                std::to_string(MAX_HEADER_DIMENSION));
  VectorFileHeader h;
  h.dimension = static_cast<uint16_t>(layout_.header_dimension);
  // The header counts whatever count_ is at call time, so callers set count_ to what should be
  // visible.
  h.count = count_;
  h.kind = static_cast<uint16_t>(layout_.kind);
  const auto bytes = h.encode();
  return trelm::pwrite_all(fd_, bytes.data(), bytes.size(), 0);
}

Result<void> VectorFile::write_out() {
  if (buffer_.empty()) return {};
  if (needs_header_) {
    // A file too short to hold a header gets one (counting nothing yet) before any record.
    const uint64_t saved = count_;
    // The header written here counts only flushed records, none of those still buffered.
    count_ = flushed_count_;
    auto r = write_header();
    count_ = saved;
    if (!r) return r;
    needs_header_ = false;
  }
  uint64_t offset;
  if (!record_offset(buffer_first_, layout_.record_bytes, offset)) return fail(Error::os(EFBIG));
  if (auto r = trelm::pwrite_all(fd_, buffer_.data(), buffer_.size(), offset); !r) {
    // A partial write may leave bytes past the counted records. The buffer is kept for a retry,
    // and the stale tail is cut at the next flush.
    stale_tail_ = true;
    return r;
  }
  buffer_first_ += buffer_.size() / layout_.record_bytes;
  buffer_.clear();
  return {};
}

Result<void> VectorFile::append(const void* records, uint64_t n) {
  if (n == 0) return {};
  if (count_exceeds_file_)
    return fail(std::string(layout_.file_name) + " is damaged: its header counts " + std::to_string(count_) +
                " records but the file holds fewer");
  uint64_t end;
  // The check on count_ + n comes first so the sum cannot wrap. Once end fits an offset, n *
  // record_bytes fits too.
  if (count_ > std::numeric_limits<uint64_t>::max() - n || !record_offset(count_ + n, layout_.record_bytes, end))
    return fail(Error::os(EFBIG));
  const uint64_t bytes = n * layout_.record_bytes;
  if (buffer_.empty()) buffer_first_ = count_;
  // If the buffer would pass 8 MiB it is written out first; on failure the call returns before
  // count_ changes.
  if (buffer_.size() + bytes > WRITE_BUFFER_SIZE) TRELM_TRY_VOID(write_out());
  // The buffer is always empty here: buffered bytes plus a batch of at least WRITE_BUFFER_SIZE
  // pass the limit, so write_out above has emptied it.
  if (bytes >= WRITE_BUFFER_SIZE) {
    // Larger than the buffer: straight to the records' place in the file.
    if (needs_header_) {
      buffer_first_ = count_;
      auto r = write_header();
      if (!r) return r;
      needs_header_ = false;
    }
    uint64_t offset = 0;
    // The result is ignored because the check on count_ + n already showed that count_ fits.
    record_offset(count_, layout_.record_bytes, offset);
    if (auto r = pwrite_parallel(records, bytes, offset); !r) {
      stale_tail_ = true;
      return r;
    }
    // count_ advances only once the whole batch has been written.
    count_ += n;
    buffer_first_ = count_;
    return {};
  }
  if (buffer_.capacity() < WRITE_BUFFER_SIZE) buffer_.reserve(WRITE_BUFFER_SIZE);
  const auto* p = static_cast<const unsigned char*>(records);
  buffer_.insert(buffer_.end(), p, p + bytes);
  count_ += n;
  // The SQ8 layout spills once more than spill_threshold bytes wait, rather than waiting for the
  // full buffer.
  if (layout_.sq8_flush && buffer_.size() > layout_.spill_threshold) {
    if (auto r = write_out(); !r) {
      // The record that did not reach the file stays buffered and counted; the next flush retries.
      return r;
    }
  }
  return {};
}

void VectorFile::withdraw(uint64_t n) {
  // Only records appended after the last flush can be withdrawn; larger n is cut to count_ -
  // flushed_count_.
  if (n > count_ - flushed_count_) n = count_ - flushed_count_;
  const uint64_t rb = layout_.record_bytes;
  // The newest records are the buffered ones, so they go first. Any remainder was already written
  // and becomes a stale tail. With record size 0, all n are counted from the buffer.
  const uint64_t from_buffer = rb == 0 ? n : std::min<uint64_t>(n, buffer_.size() / rb);
  buffer_.resize(buffer_.size() - static_cast<size_t>(from_buffer * rb));
  if (from_buffer < n) stale_tail_ = true;
  count_ -= n;
  update_available();
}

Result<void> VectorFile::reset_empty() {
  buffer_.clear();
  unmap();
  count_ = 0;
  flushed_count_ = 0;
  buffer_first_ = 0;
  stale_tail_ = false;
  count_exceeds_file_ = false;
  // The file is truncated to a bare header, then a header counting zero records is written and
  // synced.
  if (::ftruncate(fd_, static_cast<off_t>(HEADER_SIZE)) != 0) return fail(Error::last_os());
  needs_header_ = false;
  TRELM_TRY_VOID(write_header());
  if (fsync_retry(fd_) != 0) return fail(Error::last_os());
  return {};
}

Result<void> VectorFile::flush() {
  // The SQ8 buffer goes out at every flush, even when no new record was counted.
  if (layout_.sq8_flush) TRELM_TRY_VOID(write_out());
  if (count_ == flushed_count_) return {};
  TRELM_TRY_VOID(write_out());
  if (layout_.header_dimension > MAX_HEADER_DIMENSION)
    return fail("Dimension " + std::to_string(layout_.header_dimension) + " exceeds maximum " +
                std::to_string(MAX_HEADER_DIMENSION));
  uint64_t end;
  if (!record_offset(count_, layout_.record_bytes, end)) return fail(Error::os(EFBIG));
  // This cuts bytes past the counted records, left by failed writes, withdrawn records or a sparse
  // extension.
  if (stale_tail_) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(Error::last_os());
    if (static_cast<uint64_t>(st.st_size) > end && ::ftruncate(fd_, static_cast<off_t>(end)) != 0)
      return fail(Error::last_os());
    stale_tail_ = false;
  }
  // Records first, then the count that makes them visible: a crash in between loses only the
  // unacknowledged records, never points the header at bytes that are not there.
  if (fsync_retry(fd_) != 0) return fail(Error::last_os());
  TRELM_TRY_VOID(write_header());
  if (fsync_retry(fd_) != 0) return fail(Error::last_os());
  // For SQ8 the old map survives a failed remap. flushed_count_ moves only after every step
  // succeeds, so a failed flush is retried whole.
  TRELM_TRY_VOID(remap(layout_.sq8_flush));
  flushed_count_ = count_;
  return {};
}

}  // namespace trelm
