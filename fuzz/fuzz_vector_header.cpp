// Header bytes of vectors.bin, sq8_vectors.bin and quantized_vectors.bin, decoded and checked
// the way each store's open checks an existing file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "storage/vector_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trelm;
  std::array<unsigned char, HEADER_SIZE> bytes{};
  std::memcpy(bytes.data(), data, size < HEADER_SIZE ? size : HEADER_SIZE);
  const VectorFileHeader h = VectorFileHeader::decode(bytes);
  (void)h.validate();
  if (h.encode() != bytes) {
    // Only the reserved tail may differ after a round trip.
    if (std::memcmp(h.encode().data(), bytes.data(), 18) != 0) __builtin_trap();
  }
  for (auto check : {VectorFileLayout::OpenCheck::ValidateDimension, VectorFileLayout::OpenCheck::CountOnly,
                     VectorFileLayout::OpenCheck::MatchKindAndDimension}) {
    VectorFileLayout layout{"vectors.bin", StorageKind::Flat, 128, 512, check, 128,
                          "Database dimension mismatch: expected ", "."};
    (void)check_existing_header(h, layout);
  }
  return 0;
}
