#pragma once
// Everything a TrelmPython object does, without Python: the database plus the two id maps,
// the mode text and the dimension. Methods return final user-facing texts (prefixes included),
// with Error::Kind telling the boundary whether to raise ValueError or RuntimeError.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database/index_mode.hpp"
#include "core/error.hpp"
#include "core/float_rows.hpp"

namespace trelm {

class VectorDatabase;

struct IdHit {
  const std::string* id;  // points into the id map; valid until the next mutating call
  float score;
};

class TrelmDatabase {
 public:
  // TrelmPython(path, dimension=1536, mode="flat")
  // meminfo_path: where the Auto-Tuner reads the machine's RAM (tests bring their own file).
  static Result<std::unique_ptr<TrelmDatabase>> open(std::string_view path, uint64_t dimension,
                                                     std::string_view mode,
                                                     const char* meminfo_path = "/proc/meminfo");
  static Result<std::unique_ptr<TrelmDatabase>> new_hnsw(std::string_view path, uint64_t dimension, uint64_t m,
                                                         uint64_t ef_construction, uint64_t ef_search);
  static Result<std::unique_ptr<TrelmDatabase>> new_scalar_quantized(std::string_view path, uint64_t dimension,
                                                                     const FloatRows& training_vectors);
  static Result<std::unique_ptr<TrelmDatabase>> new_product_quantized(std::string_view path, uint64_t dimension,
                                                                      const FloatRows& training_vectors);
  ~TrelmDatabase();

  Result<uint64_t> add(std::span<const std::string> ids, const FloatRows& embeddings,
                       std::span<const std::string> metadatas);

  // search = search_prepare (interpreter lock held: checks, persist) + search_run (lock released).
  Result<void> search_prepare(std::span<const float> query);
  Result<std::vector<IdHit>> search_run(std::span<const float> query, uint64_t k);
  Result<void> search_batch_prepare(const FloatRows& queries);
  Result<std::vector<std::vector<IdHit>>> search_batch_run(const FloatRows& queries, uint64_t k);

  Result<std::optional<std::string>> get(std::string_view id) const;
  uint64_t remove(std::span<const std::string> ids);
  std::vector<std::string> get_all_ids() const;
  uint64_t count() const;
  Result<void> persist();
  std::string describe() const;

  Result<void> set_mode(std::string_view mode);
  Result<void> configure_ivf(uint64_t nlist, uint64_t nprobe);
  Result<void> train_ivf();  // long: run with the interpreter lock released

  // For tests that must be able to replay a build: see VectorDatabase::seed_graphs.
  void seed_graphs(uint64_t seed);

 private:
  TrelmDatabase();
  static Result<std::unique_ptr<TrelmDatabase>> make_quantized(std::unique_ptr<VectorDatabase> db, uint64_t dimension,
                                                               IndexMode mode, std::string mode_name);
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace trelm
