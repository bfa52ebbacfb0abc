#include "core/database/trelm_database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/directories.hpp"
#include "core/database/id_map.hpp"
#include "core/database/stored_records.hpp"
#include "core/database/vector_database.hpp"
#include "metadata/normalize_metadata.hpp"

namespace trelm {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct ModeRow {
  bool quantization;
  IndexMode mode;
};

std::optional<ModeRow> constructor_mode(std::string_view lowered) {
  if (lowered == "flat") return ModeRow{false, IndexMode::Flat};
  if (lowered == "auto") return ModeRow{false, IndexMode::Auto};
  if (lowered == "hnsw") return ModeRow{false, IndexMode::Hnsw};
  if (lowered == "ivf") return ModeRow{false, IndexMode::Ivf};
  if (lowered == "sq8" || lowered == "scalar") return ModeRow{true, IndexMode::Sq8};
  if (lowered == "pq" || lowered == "product") return ModeRow{true, IndexMode::Flat};
  return std::nullopt;
}

constexpr uint64_t MAX_IVF_NLIST = 65536;

Error prefixed(std::string_view prefix, const Error& e) { return Error(std::string(prefix) + e.message()); }

// The directory as an absolute path, fixed once so a later chdir cannot move the files.
Result<std::filesystem::path> database_directory(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail_value("Invalid path: it contains a NUL character");
  std::error_code ec;
  std::filesystem::path p = path.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(path, ec);
  if (ec) return fail_os(ec.value());
  return p;
}

}  // namespace

struct TrelmDatabase::State {
  std::unique_ptr<VectorDatabase> db;
  IdMap ids;
  std::string mode_name;
  uint64_t dimension = 0;
};

TrelmDatabase::TrelmDatabase() : s_(std::make_unique<State>()) {}
TrelmDatabase::~TrelmDatabase() = default;

namespace {

// Every constructor locks metadata.db first, so that a second opener of a live directory fails
// before it creates or changes any other file there.
Result<std::unique_ptr<VectorDatabase>> open_directory(const std::filesystem::path& dir) {
  TRELM_TRY_VOID(make_directories(dir));
  auto meta = MetadataStore::open(dir);
  if (!meta) return fail(std::move(meta).error());
  // The lock is ours now, so any temporary of a replaced file (hnsw.graph, codebooks.bin, the
  // IVF files) belongs to a writer that died mid-save.
  for (const auto& d : {dir, dir / "ivf", dir / "ivf" / "partitions"}) remove_leftover_temporaries(d);
  return std::make_unique<VectorDatabase>(dir, std::move(*meta));
}

// Rebuilds the id maps from the saved pairs; pairs whose record the store does not hold (a crash
// between a metadata commit and a flush) are dropped, and dropped from the file at the next commit.
Result<void> restore_ids(VectorDatabase& db, IdMap& ids) {
  auto pairs = db.metadata_store->load_ids();
  if (!pairs) return fail(std::move(pairs).error());
  const uint64_t held = db.vector_count();
  for (auto& [index, id] : *pairs) {
    if (index < held)
      ids.assign(id, index);
    else
      db.metadata_store->remove_id(index);
  }
  return {};
}

// The stores of an existing directory: a quantized store written earlier stays in service (its
// quantizer is read back), otherwise the flat store is opened or created.
// The store in service is the one holding the most records (ties: SQ8, PQ, flat), so a quantized
// store left empty beside a flat store with records (a migration that gave up) cannot hide them.
Result<void> open_stores(VectorDatabase& db, uint64_t dimension) {
  const StoredRecords held = stored_records(db.path);
  if (ScalarQuantizedStorage::exists(db.path) && held.sq8 == held.most()) {
    auto sq = ScalarQuantizedStorage::open_existing(db.path, dimension);
    if (!sq) return fail(std::move(sq).error());
    db.sq_storage.emplace(std::move(*sq));
    return {};
  }
  if (ProductQuantizedStorage::exists(db.path) && held.pq >= held.flat) {
    auto pq = ProductQuantizedStorage::open_existing(db.path, dimension);
    if (!pq) return fail(std::move(pq).error());
    db.pq_storage.emplace(std::move(*pq));
    return {};
  }
  auto store = VectorStorage::open(db.path, dimension);
  if (!store) return fail(std::move(store).error());
  db.storage.emplace(std::move(*store));
  return {};
}

// A graph indexes the flat store. Beside a quantized store in service (a leftover of an Auto
// migration that was cut short) it would make every search fail, so it is ignored.
std::optional<HnswIndex> load_graph(const VectorDatabase& db) {
  const std::filesystem::path file = db.path / "hnsw.graph";
  if (db.sq_storage || db.pq_storage) {
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0)
      warn_line(std::string("Failed to load HNSW graph: ") + (db.sq_storage ? "an SQ8" : "a PQ") +
                " store serves this database and the graph indexes none of its records; hnsw.graph is ignored");
    return std::nullopt;
  }
  return HnswIndex::load(db.path);
}

Result<void> check_dimension(uint64_t dimension) {
  if (dimension < MIN_DIMENSION || dimension > MAX_DIMENSION)
    return fail_value("Dimension must be between 128 and 4096, got " + std::to_string(dimension) +
                      ". Common values: 384 (MiniLM), 768 (MPNet/Cohere), 1024 (Cohere v3), 1536 (OpenAI)");
  return {};
}

// A constructor that starts a store of its own must not open a directory whose records another
// store file holds: their ids would be dropped at open and deleted at the next commit.
Result<void> refuse_records_held_elsewhere(uint64_t records) {
  if (records == 0) return {};
  return fail("Directory already holds a database of " + std::to_string(records) +
              " vectors; open it with TrelmPython(path, dimension)");
}

Result<void> check_training(const FloatRows& training, uint64_t dimension) {
  if (training.empty()) return fail_value("Training vectors required. Provide 1000+ sample vectors for best results.");
  for (size_t i = 0; i < training.size(); ++i) {
    if (training.row(i).size() != dimension)
      return fail_value("Training vector " + std::to_string(i) + " has dimension " +
                        std::to_string(training.row(i).size()) + ", expected " + std::to_string(dimension));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<TrelmDatabase>> TrelmDatabase::open(std::string_view path, uint64_t dimension,
                                                           std::string_view mode, const char* meminfo_path) {
  TRELM_TRY_VOID(check_dimension(dimension));
  auto row = constructor_mode(ascii_lower(mode));
  if (!row)
    return fail_value("Invalid mode '" + std::string(mode) + "'. Choose: 'flat', 'hnsw', 'sq8', 'pq', or 'auto'");
  auto dir = database_directory(path);
  if (!dir) {
    if (dir.error().kind() == Error::Kind::Value) return fail(std::move(dir).error());
    return fail(prefixed("Database init failed: ", dir.error()));
  }

  auto db = open_directory(*dir);
  if (!db) return fail(prefixed("Database init failed: ", db.error()));
  if (auto r = open_stores(**db, dimension); !r) return fail(prefixed("Database init failed: ", r.error()));
  (*db)->hnsw_index = load_graph(**db);
  std::unique_ptr<TrelmDatabase> t(new TrelmDatabase());
  t->s_->db = std::move(*db);
  if (auto r = restore_ids(*t->s_->db, t->s_->ids); !r) return fail(prefixed("Database init failed: ", r.error()));
  auto& vdb = *t->s_->db;
  vdb.meminfo_path = meminfo_path;
  vdb.quantization_enabled = row->quantization || vdb.pq_storage.has_value();
  // A saved IVF index is read back in mode ivf (a damaged one gives a warning and the default).
  if (row->mode == IndexMode::Ivf) vdb.ivf_index = IvfIndex::load(*dir, dimension);
  if (row->mode == IndexMode::Auto || row->mode == IndexMode::Ivf)
    vdb.set_index_mode(row->mode);
  else
    vdb.index_mode = row->mode;
  t->s_->mode_name = std::string(mode);
  t->s_->dimension = dimension;
  return t;
}

Result<std::unique_ptr<TrelmDatabase>> TrelmDatabase::new_hnsw(std::string_view path, uint64_t dimension, uint64_t m,
                                                               uint64_t ef_construction, uint64_t ef_search) {
  if (dimension < MIN_DIMENSION || dimension > MAX_DIMENSION)
    return fail_value("Dimension must be between 128 and 4096, got " + std::to_string(dimension));
  const HnswConfig config = HnswConfig::with_m(m, ef_construction, ef_search);
  TRELM_TRY_VOID(config.validate());
  auto dir = TRELM_TRY(database_directory(path));
  {
    const StoredRecords held = stored_records(dir);
    TRELM_TRY_VOID(refuse_records_held_elsewhere(std::max(held.sq8, held.pq)));
  }
  auto db = TRELM_TRY(open_directory(dir));
  db->storage.emplace(TRELM_TRY(VectorStorage::open(dir, dimension)));
  // An existing hnsw.graph is not read: the next persist replaces it.
  db->hnsw_index.emplace(config);
  std::unique_ptr<TrelmDatabase> t(new TrelmDatabase());
  t->s_->db = std::move(db);
  TRELM_TRY_VOID(restore_ids(*t->s_->db, t->s_->ids));
  t->s_->db->index_mode = IndexMode::Hnsw;
  t->s_->mode_name = "hnsw";
  t->s_->dimension = dimension;
  return t;
}

Result<std::unique_ptr<TrelmDatabase>> TrelmDatabase::new_scalar_quantized(std::string_view path, uint64_t dimension,
                                                                           const FloatRows& training) {
  TRELM_TRY_VOID(check_dimension(dimension));
  TRELM_TRY_VOID(check_training(training, dimension));
  auto dir = TRELM_TRY(database_directory(path));
  {
    const StoredRecords held = stored_records(dir);
    TRELM_TRY_VOID(refuse_records_held_elsewhere(std::max(held.flat, held.pq)));
  }
  auto db = TRELM_TRY(open_directory(dir));
  db->sq_storage.emplace(TRELM_TRY(ScalarQuantizedStorage::create(dir, dimension, training)));
  return make_quantized(std::move(db), dimension, IndexMode::Sq8, "sq8");
}

Result<std::unique_ptr<TrelmDatabase>> TrelmDatabase::new_product_quantized(std::string_view path, uint64_t dimension,
                                                                            const FloatRows& training) {
  TRELM_TRY_VOID(check_dimension(dimension));
  TRELM_TRY_VOID(check_training(training, dimension));
  auto dir = TRELM_TRY(database_directory(path));
  {
    const StoredRecords held = stored_records(dir);
    TRELM_TRY_VOID(refuse_records_held_elsewhere(std::max(held.flat, held.sq8)));
  }
  auto db = TRELM_TRY(open_directory(dir));
  db->pq_storage.emplace(TRELM_TRY(ProductQuantizedStorage::create(dir, training)));
  return make_quantized(std::move(db), dimension, IndexMode::Flat, "pq");
}

Result<std::unique_ptr<TrelmDatabase>> TrelmDatabase::make_quantized(std::unique_ptr<VectorDatabase> db,
                                                                     uint64_t dimension, IndexMode mode,
                                                                     std::string mode_name) {
  std::unique_ptr<TrelmDatabase> t(new TrelmDatabase());
  t->s_->db = std::move(db);
  TRELM_TRY_VOID(restore_ids(*t->s_->db, t->s_->ids));
  t->s_->db->quantization_enabled = true;
  t->s_->db->index_mode = mode;
  t->s_->mode_name = std::move(mode_name);
  t->s_->dimension = dimension;
  return t;
}

Result<uint64_t> TrelmDatabase::add(std::span<const std::string> ids, const FloatRows& embeddings,
                                    std::span<const std::string> metadatas) {
  auto& s = *s_;
  if (ids.size() != embeddings.size() || ids.size() != metadatas.size())
    return fail_value("ids, embeddings, and metadatas must have same length");
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const size_t len = embeddings.row(i).size();
    if (len != s.dimension)
      return fail_value("Vector " + std::to_string(i) + " has dimension " + std::to_string(len) + ", expected " +
                        std::to_string(s.dimension) + ". Database was created with dimension " +
                        std::to_string(s.dimension) + ". Common models: 384 (MiniLM), 768 (MPNet), 1536 (OpenAI)");
  }
  for (const auto& id : ids)
    if (s.ids.find(id)) return fail_value("Duplicate ID: '" + id + "'. Use unique IDs or call delete() first.");

  std::vector<std::string> texts;
  texts.reserve(metadatas.size());
  for (size_t i = 0; i < metadatas.size(); ++i) texts.push_back(normalize_metadata(metadatas[i], ids[i]));

  auto indexes = s.db->append(embeddings);
  if (!indexes) return fail(prefixed("Add failed: ", indexes.error()));

  auto& meta = *s.db->metadata_store;
  for (size_t i = 0; i < texts.size(); ++i) {
    meta.insert((*indexes)[i], std::move(texts[i]));
    if (meta.pending_count() >= METADATA_FLUSH_THRESHOLD) {
      if (auto r = meta.flush(); !r) {
        // The caller is told the add failed, so neither its records nor its texts may stay.
        for (size_t j = 0; j <= i; ++j) meta.drop_text((*indexes)[j]);
        s.db->withdraw(indexes->size());
        return fail(prefixed("Add failed: ", r.error()));
      }
    }
  }
  s.ids.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    s.ids.assign(ids[i], (*indexes)[i]);
    meta.insert_id((*indexes)[i], ids[i]);
  }
  return ids.size();
}

Result<void> TrelmDatabase::search_prepare(std::span<const float> query) {
  if (query.size() != s_->dimension)
    return fail_value("Query dimension " + std::to_string(query.size()) + " doesn't match database dimension " +
                      std::to_string(s_->dimension));
  if (auto r = s_->db->persist(); !r) return fail(prefixed("Auto-persist failed: ", r.error()));
  return {};
}

namespace {
// The hits' ids lie at scattered places of a map of every id, each a likely cache miss: they are
// fetched together here, so that the misses overlap instead of coming one at a time while the
// caller turns each id into a Python string.
std::vector<IdHit> resolve(const IdMap& ids, const std::vector<SearchHit>& hits) {
  for (const auto& h : hits) ids.prefetch(h.index);
  std::vector<IdHit> out;
  out.reserve(hits.size());
  for (const auto& h : hits)
    if (const std::string* id = ids.id_of(h.index)) out.push_back({id, h.score});
  // An id longer than the string's inline buffer lies in a block of its own.
  for (const auto& hit : out) __builtin_prefetch(hit.id->data());
  return out;
}
}  // namespace

Result<std::vector<IdHit>> TrelmDatabase::search_run(std::span<const float> query, uint64_t k) {
  auto hits = s_->db->search(query, k, &s_->ids.live());
  if (!hits) return fail(prefixed("Search failed: ", hits.error()));
  return resolve(s_->ids, *hits);
}

Result<void> TrelmDatabase::search_batch_prepare(const FloatRows& queries) {
  for (size_t i = 0; i < queries.size(); ++i) {
    if (queries.row(i).size() != s_->dimension)
      return fail_value("Query " + std::to_string(i) + " dimension " + std::to_string(queries.row(i).size()) +
                        " doesn't match database dimension " + std::to_string(s_->dimension));
  }
  if (auto r = s_->db->persist(); !r) return fail(prefixed("Auto-persist failed: ", r.error()));
  return {};
}

Result<std::vector<std::vector<IdHit>>> TrelmDatabase::search_batch_run(const FloatRows& queries, uint64_t k) {
  auto lists = s_->db->search_batch(queries, k, &s_->ids.live());
  if (!lists) return fail(prefixed("Batch search failed: ", lists.error()));
  std::vector<std::vector<IdHit>> out;
  out.reserve(lists->size());
  for (const auto& hits : *lists) out.push_back(resolve(s_->ids, hits));
  return out;
}

Result<std::optional<std::string>> TrelmDatabase::get(std::string_view id) const {
  const uint64_t* index = s_->ids.find(id);
  if (!index) return fail_value("ID not found: " + std::string(id));
  auto text = s_->db->metadata_store->get(*index);
  if (!text) return fail(Error(text.error().message()));
  return std::move(*text);
}

uint64_t TrelmDatabase::remove(std::span<const std::string> ids) {
  uint64_t known = 0;
  for (const auto& id : ids) {
    auto removed = s_->ids.remove(id);
    if (removed.empty()) continue;
    ++known;
    for (uint64_t index : removed) s_->db->metadata_store->remove_id(index);
  }
  return known;
}

std::vector<std::string> TrelmDatabase::get_all_ids() const { return s_->ids.ids(); }

uint64_t TrelmDatabase::count() const { return s_->db->vector_count(); }
void TrelmDatabase::seed_graphs(uint64_t seed) { s_->db->seed_graphs(seed); }

Result<void> TrelmDatabase::persist() {
  if (auto r = s_->db->persist(); !r) return fail(prefixed("Persist failed: ", r.error()));
  return {};
}

std::string TrelmDatabase::describe() const {
  const auto& s = *s_;
  std::string stats;
  if (const auto& pq = s.db->pq_storage) {
    // Unsigned arithmetic wraps as the stored counts allow; the ratio is d_sub * 4 when not empty.
    const uint64_t bytes = pq->count() * pq->code_size();
    const float raw = static_cast<float>(bytes * pq->quantizer().d_sub() * 4);
    const float ratio = raw / (bytes == 0 ? 1.0f : static_cast<float>(bytes));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ratio));
    stats = "vectors=" + std::to_string(pq->count()) + ", memory=" + std::to_string(bytes >> 20) +
            "MB, compression=" + buf + "x";
  } else {
    stats = "vectors=" + std::to_string(s.db->vector_count());
  }
  return "Trelm(dimension=" + std::to_string(s.dimension) + ", mode='" + s.mode_name + "', " + stats + ")";
}

Result<void> TrelmDatabase::set_mode(std::string_view mode) {
  auto& db = *s_->db;
  const std::string m = ascii_lower(mode);
  if (m == "flat") {
    db.index_mode = IndexMode::Flat;
    db.quantization_enabled = false;
  } else if (m == "hnsw") {
    db.index_mode = IndexMode::Hnsw;
    db.quantization_enabled = false;
  } else if (m == "sq8" || m == "scalar") {
    db.index_mode = IndexMode::Sq8;
    db.quantization_enabled = true;
  } else if (m == "ivf") {
    db.set_index_mode(IndexMode::Ivf);
  } else if (m == "auto") {
    db.set_index_mode(IndexMode::Auto);
  } else {
    return fail_value("Invalid mode: " + std::string(mode));
  }
  s_->mode_name = std::string(mode);
  return {};
}

Result<void> TrelmDatabase::configure_ivf(uint64_t nlist, uint64_t nprobe) {
  // Every partition is a graph built up front: a huge nlist would exhaust memory at once.
  if (nlist == 0 || nlist > MAX_IVF_NLIST)
    return fail_value("nlist must be between 1 and " + std::to_string(MAX_IVF_NLIST) + ", got " +
                      std::to_string(nlist));
  // A search that probes no partition finds nothing; a count above nlist probes them all.
  if (nprobe == 0) return fail_value("nprobe must be at least 1, got 0");
  auto& db = *s_->db;
  if (db.index_mode == IndexMode::Ivf) {
    db.ivf_index.emplace(IvfConfig::configured(nlist, nprobe));
    if (db.graph_seed) db.ivf_index->seed_draws(*db.graph_seed);
  }
  return {};
}

Result<void> TrelmDatabase::train_ivf() {
  if (auto r = s_->db->train_ivf(); !r) return fail(prefixed("IVF Training failed: ", r.error()));
  return {};
}

}  // namespace trelm
