// The one-record catch-up section: a graph database that persists after every single add (as every
// search persists first, an application that adds a record and then searches does so) links each
// record into the graph it has, and then looks for the older records the record's links cut off.
// A near-duplicate of the data's centres lies nearer to every older record of its cloud than those
// lie to one another, so it makes lists give up many links to them; a record drawn like the first
// load makes them give up few. The look's work is bounded by the batch, so the two should cost
// about the same. Measured on graphs of the whole data set, the two kinds in turn:
// - the persist after each add, through the database object (what a Python user's add and persist
//   or search pays), which also writes the graph file;
// - the graph's own catch-up (insert_missing of the one record into a copy of the same graph),
//   and how many of the first load's records a search for their own vector misses afterwards.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/database/trelm_database.hpp"
#include "index/hnsw/hnsw_index.hpp"
#include "storage/flat/vector_storage.hpp"

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kM = 16, kEfConstruction = 200, kEfSearch = 50;
constexpr size_t kAddBatch = 10000;
// Of the first load, the records whose own vector is searched for after the catch-ups.
constexpr size_t kOlderChecked = 3000;
const std::string kSection = "catch-up";

struct Kind {
  const char* name;
  float spread;
};
constexpr Kind kKinds[2] = {{"near-duplicate", 0.05f}, {"drawn like the first load", 0.3f}};

std::vector<std::string> ids_from(size_t first, size_t count) {
  std::vector<std::string> ids;
  for (size_t i = first; i < first + count; ++i) ids.push_back("r" + std::to_string(i));
  return ids;
}

size_t older_missed(const trelm::HnswIndex& g, const DataSet& d, const trelm::VectorStorage& store) {
  size_t missed = 0;
  const size_t n = std::min(kOlderChecked, d.n());
  for (size_t i = 0; i < n; ++i) {
    const auto hits = g.search({d.row(i), d.dim}, 10, store);
    missed += std::none_of(hits.begin(), hits.end(), [i](const trelm::SearchHit& h) { return h.index == i; });
  }
  return missed;
}

}  // namespace

void run_catch_up(const DataSet& d, const GroundTruth&, const Options& opts, Emitter& emit) {
  const size_t n = d.n(), dim = d.dim;
  const int reps = opts.quick ? 1 : opts.reps;
  const size_t per_rep = opts.quick ? 40 : 200;
  const size_t extra = per_rep * static_cast<size_t>(reps);
  // Stream 3 onwards: neither the data set's records nor its queries.
  std::vector<float> rows[2];
  for (int k = 0; k < 2; ++k)
    rows[k] = around_centres(extra, dim, kSpreadCentres, kKinds[k].spread, kSpreadSeed, 3 + static_cast<uint64_t>(k));
  const std::vector<std::string> empty_meta(kAddBatch, "{}");

  // Through the database: one database of the whole data set, persisted, then copied once per kind.
  ScratchDir base("catch-up-base");
  {
    QuietStdout quiet;
    auto db = must(trelm::TrelmDatabase::new_hnsw(base.str(), dim, kM, kEfConstruction, kEfSearch), "new_hnsw");
    for (size_t b = 0; b < n; b += kAddBatch) {
      const size_t e = std::min(n, b + kAddBatch);
      must(db->add(ids_from(b, e - b), to_rows(d.row(b), e - b, dim), std::span(empty_meta).first(e - b)), "add");
    }
    must(db->persist(), "persist");
  }
  ScratchDir dirs[2] = {ScratchDir("catch-up-near"), ScratchDir("catch-up-alike")};
  std::unique_ptr<trelm::TrelmDatabase> dbs[2];
  for (int k = 0; k < 2; ++k) {
    fs::copy(base.path(), dirs[k].path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    dbs[k] = must(trelm::TrelmDatabase::open(dirs[k].str(), dim, "hnsw"), "open");
  }

  // The graph alone: one build, copied through its file, and a store per kind.
  ScratchDir store_dirs[2] = {ScratchDir("catch-up-store-near"), ScratchDir("catch-up-store-alike")};
  std::vector<trelm::VectorStorage> stores;
  for (int k = 0; k < 2; ++k) {
    stores.push_back(must(trelm::VectorStorage::open(store_dirs[k].path(), dim), "open store"));
    for (size_t b = 0; b < n; b += kAddBatch)
      must(stores[k].add_batch(to_rows(d.row(b), std::min(n, b + kAddBatch) - b, dim)), "add");
    must(stores[k].flush(), "flush");
  }
  std::vector<trelm::HnswIndex> graphs;
  graphs.emplace_back(trelm::HnswConfig::with_m(kM, kEfConstruction, kEfSearch));
  graphs[0].insert_missing(stores[0]);
  graphs.push_back(must(trelm::HnswIndex::from_bytes(graphs[0].to_bytes()), "graph copy"));

  std::vector<double> persist_ms[2], graph_ms[2], persist_ratio, graph_ratio;
  size_t added = 0;
  for (int r = 0; r < reps; ++r) {
    std::vector<double> p[2], g[2];
    for (size_t i = 0; i < per_rep; ++i, ++added) {
      const auto one = [&](int k) {
        const float* v = rows[k].data() + added * dim;
        const auto id = ids_from(n + added, 1);
        must(dbs[k]->add(id, to_rows(v, 1, dim), std::span(empty_meta).first(1)), "add");
        p[k].push_back(1e3 * seconds_of([&] { must(dbs[k]->persist(), "persist"); }));
        must(stores[k].add_batch(to_rows(v, 1, dim)), "add");
        must(stores[k].flush(), "flush");
        g[k].push_back(1e3 * seconds_of([&] { graphs[k].insert_missing(stores[k]); }));
      };
      in_turn((r + static_cast<int>(i)) % 2 == 0, [&] { one(0); }, [&] { one(1); });
    }
    for (int k = 0; k < 2; ++k) {
      persist_ms[k].push_back(median(p[k]));
      graph_ms[k].push_back(median(g[k]));
    }
    persist_ratio.push_back(persist_ms[0].back() / persist_ms[1].back());
    graph_ratio.push_back(graph_ms[0].back() / graph_ms[1].back());
  }
  const std::string older = "of the first " + std::to_string(std::min(kOlderChecked, n)) +
                            " records, missed by a search for their own vector (top 10, ef_search 50)";
  for (int k = 0; k < 2; ++k) {
    const std::string kind = kKinds[k].name;
    emit.metric(d, kSection, "trelm HNSW", "median persist after adding one " + kind + " record", persist_ms[k],
                "ms");
    emit.metric(d, kSection, "trelm HNSW", "median graph catch-up of one " + kind + " record", graph_ms[k], "ms");
    emit.metric(d, kSection, "trelm HNSW", older + " after the " + kind + " catch-ups",
                {double(older_missed(graphs[k], d, stores[k]))}, "");
    // The same rows in one batch: how many of those misses the data alone makes.
    trelm::HnswIndex at_once(trelm::HnswConfig::with_m(kM, kEfConstruction, kEfSearch));
    at_once.insert_missing(stores[k]);
    emit.metric(d, kSection, "trelm HNSW", older + " in a graph of the same rows built in one batch",
                {double(older_missed(at_once, d, stores[k]))}, "");
  }
  emit.ratio(d, kSection, "near-duplicate / drawn like the first load: median persist", persist_ratio, "lower");
  emit.ratio(d, kSection, "near-duplicate / drawn like the first load: median graph catch-up", graph_ratio, "lower");
  emit.note(d, kSection,
            std::to_string(n) + " records around " + std::to_string(kSpreadCentres) +
                " centres (spread 0.3), in one HNSW database (m 16, ef_construction 200) persisted once; then " +
                std::to_string(per_rep) + " one-record adds per repetition to each of two copies of it, each "
                "followed by a persist, the two kinds in turn: near-duplicates of the centres (spread 0.05) and "
                "records drawn like the first load. The persist flushes the record, links it and writes the "
                "graph file; the graph catch-up is insert_missing of the same record into a copy of the graph "
                "alone. Medians over each repetition's persists. The near-duplicates lie nearer to every "
                "record of their cloud than those lie to one another, so a search walks into them and must "
                "find a link from them to the record it looks for; the same rows built in one batch show how "
                "many records that alone leaves unfound.");
}

}  // namespace bench
