// Placeholder bodies so the module links while the database is being written.
#include "core/database/trelm_database.hpp"

namespace trelm {

struct TrelmDatabase::State {};
TrelmDatabase::TrelmDatabase() : s_(std::make_unique<State>()) {}
TrelmDatabase::~TrelmDatabase() = default;

Result<std::unique_ptr<TrelmDatabase>> TrelmDatabase::open(std::string_view, uint64_t, std::string_view) {
  return std::unique_ptr<TrelmDatabase>(new TrelmDatabase());
}
Result<std::unique_ptr<TrelmDatabase>> TrelmDatabase::new_hnsw(std::string_view, uint64_t, uint64_t, uint64_t,
                                                               uint64_t) {
  return fail("not implemented");
}
Result<std::unique_ptr<TrelmDatabase>> TrelmDatabase::new_scalar_quantized(std::string_view, uint64_t,
                                                                           const FloatRows&) {
  return fail("not implemented");
}
Result<std::unique_ptr<TrelmDatabase>> TrelmDatabase::new_product_quantized(std::string_view, uint64_t,
                                                                            const FloatRows&) {
  return fail("not implemented");
}
Result<uint64_t> TrelmDatabase::add(std::span<const std::string> ids, const FloatRows&, std::span<const std::string>) {
  return ids.size();
}
Result<void> TrelmDatabase::search_prepare(std::span<const float>) { return {}; }
Result<std::vector<IdHit>> TrelmDatabase::search_run(std::span<const float>, uint64_t) {
  return std::vector<IdHit>{};
}
Result<void> TrelmDatabase::search_batch_prepare(const FloatRows&) { return {}; }
Result<std::vector<std::vector<IdHit>>> TrelmDatabase::search_batch_run(const FloatRows& q, uint64_t) {
  return std::vector<std::vector<IdHit>>(q.size());
}
Result<std::optional<std::string>> TrelmDatabase::get(std::string_view id) const {
  return fail_value("ID not found: " + std::string(id));
}
uint64_t TrelmDatabase::remove(std::span<const std::string>) { return 0; }
std::vector<std::string> TrelmDatabase::get_all_ids() const { return {}; }
uint64_t TrelmDatabase::count() const { return 0; }
Result<void> TrelmDatabase::persist() { return {}; }
std::string TrelmDatabase::describe() const { return "Trelm(dimension=0, mode='flat', vectors=0)"; }
Result<void> TrelmDatabase::set_mode(std::string_view) { return {}; }
Result<void> TrelmDatabase::configure_ivf(uint64_t, uint64_t) { return {}; }
Result<void> TrelmDatabase::train_ivf() { return {}; }

}  // namespace trelm
