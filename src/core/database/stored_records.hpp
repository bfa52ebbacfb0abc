#pragma once
// How many records each store file of a database directory counts, read from the files' headers
// without opening any store. Constructors use it to choose the store in service and to refuse a
// directory whose records another store file holds: their ids would otherwise be dropped.
#include <cstdint>
#include <filesystem>

namespace trelm {

struct StoredRecords {
  uint64_t flat = 0;  // vectors.bin
  uint64_t sq8 = 0;   // sq8_vectors.bin
  uint64_t pq = 0;    // quantized_vectors.bin

  uint64_t most() const;
};

// A file that is missing, not a regular file, shorter than a header or not a vector file counts 0.
StoredRecords stored_records(const std::filesystem::path& dir);

}  // namespace trelm
