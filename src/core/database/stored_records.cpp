#include "core/database/stored_records.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "core/file_io.hpp"
#include "storage/vector_file.hpp"

namespace trelm {

namespace {

uint64_t header_count(const std::filesystem::path& file) {
  // Anything but a regular file counts nothing here; the store's own open reports it.
  const auto fd = open_regular(file, O_RDONLY);
  if (!fd) return 0;
  std::array<unsigned char, HEADER_SIZE> raw;
  if (!read_exact(fd->get(), raw.data(), raw.size(), 0)) return 0;  // shorter than a header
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
