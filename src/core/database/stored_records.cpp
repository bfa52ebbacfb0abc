#include "core/database/stored_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/file_io.hpp"
#include "storage/vector_file.hpp"

namespace trelm {

namespace {

uint64_t header_count(const std::filesystem::path& file) {
  // Non-blocking and without following links: a FIFO or a planted link counts nothing here, and
  // the store's own open reports it.
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return 0;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < HEADER_SIZE)
    return 0;
  std::array<unsigned char, HEADER_SIZE> raw;
  if (!read_exact(fd.get(), raw.data(), raw.size(), 0)) return 0;
  const VectorFileHeader h = VectorFileHeader::decode(raw);
  return h.magic == VECTOR_FILE_MAGIC ? h.count : 0;
}

}  // namespace

uint64_t StoredRecords::most() const { return std::max({flat, sq8, pq}); }

StoredRecords stored_records(const std::filesystem::path& dir) {
  return {header_count(dir / "vectors.bin"), header_count(dir / "sq8_vectors.bin"),
          header_count(dir / "quantized_vectors.bin")};
}

}  // namespace trelm
