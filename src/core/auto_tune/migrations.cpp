// The Auto-Tuner at work on a database: the analysis when Auto mode is entered, and the
// migrations that persist runs when the choice changes.
#include "core/auto_tune/auto_tuner.hpp"
#include "core/console.hpp"
#include "core/directories.hpp"
#include "core/database/vector_database.hpp"

namespace trelm {

namespace {

IndexMode as_mode(BackendKind b) {
  switch (b) {
    case BackendKind::Flat: return IndexMode::Flat;
    case BackendKind::Hnsw: return IndexMode::Hnsw;
    case BackendKind::Sq8: return IndexMode::Sq8;
  }
  return IndexMode::Flat;
}

// The graph parameters of a migration: m 16, ef_construction 200, ef_search 50.
HnswConfig migration_hnsw_config() { return HnswConfig::with_m(16, 200, 50); }

}  // namespace

void VectorDatabase::set_index_mode(IndexMode mode) {
  index_mode = mode;
  if (mode != IndexMode::Auto) {
    ensure_ivf_index();
    return;
  }
  print_line("Trelm Adaptive Core active. Analyzing environment...");
  const double ram = system_ram_gb(meminfo_path.c_str());
  const uint64_t count = vector_count();
  const IndexMode choice = select_index_mode(count, ram);
  print_line("Trelm Auto-Tuner: System RAM " + format_ram_gb(ram) + " GB | Vectors " + std::to_string(count) +
             " -> Selected Mode: " + std::string(index_mode_name(choice)));
  // A choice is recorded as serving only when its graph or store exists; otherwise the backend
  // stays Flat, so the next persist migrates instead of every add and search failing.
  if (choice == IndexMode::Hnsw && hnsw_index) {
    backend = BackendKind::Hnsw;
    quantization_enabled = false;
  } else if (choice == IndexMode::Sq8 && sq_storage) {
    backend = BackendKind::Sq8;
    quantization_enabled = true;
  } else {
    backend = BackendKind::Flat;
    quantization_enabled = pq_storage.has_value();
  }
}

Result<void> VectorDatabase::auto_migrate() {
  const double ram = system_ram_gb(meminfo_path.c_str());
  const uint64_t count = vector_count();
  const IndexMode target = select_index_mode(count, ram);
  const IndexMode current = as_mode(backend);
  if (target == current) return {};
  // Both migrations read the flat store. Without one (a PQ database, or one already compressed)
  // a migration cannot run: it is announced once, not at every persist before every search.
  if (!storage) {
    if (unrunnable_target == target) return {};
    unrunnable_target = target;
  }
  print_line("Trelm Adaptive Core: Migrating from " + std::string(index_mode_name(current)) + " to " +
             std::string(index_mode_name(target)));
  if (target == IndexMode::Hnsw) return migrate_to_hnsw();
  if (target == IndexMode::Sq8) return migrate_to_sq8();
  return {};
}

Result<void> VectorDatabase::migrate_to_hnsw() {
  HnswIndex graph(migration_hnsw_config());
  if (graph_seed) graph.seed_draws(*graph_seed);
  print_line("  -> Building HNSW Graph for " + std::to_string(vector_count()) + " vectors...");
  if (!storage) return fail("Cannot migrate to HNSW: No vector storage found.");
  TRELM_TRY_VOID(storage->flush());
  // Every record, inserted in parallel on the pool with the graph's own insertion.
  graph.insert_missing(*storage);
  hnsw_index.emplace(std::move(graph));
  backend = BackendKind::Hnsw;
  print_line("  -> HNSW Migration Complete.");
  return {};
}

Result<void> VectorDatabase::migrate_to_sq8() {
  print_line("  -> Compressing to SQ8 (Scalar Quantization)...");
  if (!storage) return {};
  TRELM_TRY_VOID(storage->flush());
  const uint64_t count = storage->count();
  if (!storage->get(0))
    return fail("Cannot migrate to SQ8: the first stored vector cannot be read");
  FloatRows sample;
  const uint64_t sample_n = std::min<uint64_t>(count, SQ8_MIGRATION_SAMPLE_LIMIT);
  sample.reserve(sample_n, sample_n * storage->dimension());
  for (uint64_t i = 0; i < sample_n; ++i)
    if (auto v = storage->get(i)) sample.add_row(*v);
  // An SQ8 store that already holds records keeps codes of another quantizer: create refuses it,
  // and the flat store goes on serving.
  auto created = ScalarQuantizedStorage::create(path, storage->dimension(), sample);
  if (!created) return fail(std::move(created).error());
  ScalarQuantizedStorage sq = std::move(*created);
  print_line("  -> Quantizing " + std::to_string(count) + " vectors...");
  // Record i must become SQ8 record i (the ids point at these numbers), so an unreadable flat
  // record ends the migration instead of shifting every later one.
  Result<void> filled = {};
  for (uint64_t i = 0; i < count && filled; ++i) {
    auto v = storage->get(i);
    if (!v) {
      filled = fail("Cannot migrate to SQ8: stored vector " + std::to_string(i) + " cannot be read");
    } else if (auto r = sq.add(*v); !r) {
      filled = fail(std::move(r).error());
    }
  }
  if (filled) filled = sq.flush();
  if (!filled) {
    // Nothing of a half-filled store may be read back later: it becomes an empty store again.
    (void)sq.discard();
    return filled;
  }
  sq_storage.emplace(std::move(sq));
  storage.reset();
  // A graph over a store that no longer serves would make every search fail, here and, if its
  // file stayed, after the next open.
  hnsw_index.reset();
  quantization_enabled = true;
  backend = BackendKind::Sq8;
  print_line("  -> SQ8 Migration Complete.");
  return remove_file_durably(path / "hnsw.graph");
}

}  // namespace trelm
