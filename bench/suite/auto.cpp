// The auto section: the Auto-Tuner's migration of a flat database to HNSW, timed end to end as a
// user meets it (set_mode("auto"), then the persist that runs the migration and writes the graph),
// against hnswlib building a graph with the migration's M and ef_construction on the same threads;
// then recall@10 of both at the migration's ef_search.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "hnswlib_peer.hpp"
#include "core/auto_tune/auto_tuner.hpp"
#include "core/database/trelm_database.hpp"
#include "index/hnsw/hnsw_index.hpp"

namespace bench {

namespace {

constexpr size_t kK = 10;
constexpr size_t kAddBatch = 10000;
const std::string kSection = "auto";

// A flat database in dir holding every base vector (ids are the decimal indexes), persisted.
std::unique_ptr<trelm::TrelmDatabase> flat_database(const ScratchDir& dir, const DataSet& d) {
  auto db = must(trelm::TrelmDatabase::open(dir.str(), d.dim, "flat"), "open");
  for (size_t b = 0; b < d.n(); b += kAddBatch) {
    const size_t e = std::min(d.n(), b + kAddBatch);
    std::vector<std::string> ids, metas(e - b, "{}");
    for (size_t i = b; i < e; ++i) ids.push_back(std::to_string(i));
    must(db->add(ids, to_rows(d.row(b), e - b, d.dim), metas), "add");
  }
  must(db->persist(), "persist");
  return db;
}

}  // namespace

void run_auto(const DataSet& d, const GroundTruth& gt, const Options& opts, Emitter& emit) {
  const size_t n = d.n(), q = d.q(), dim = d.dim;
  const double ram = trelm::system_ram_gb();
  const trelm::IndexMode choice = trelm::select_index_mode(n, ram);
  if (choice != trelm::IndexMode::Hnsw) {
    char gb[32];
    std::snprintf(gb, sizeof gb, "%.1f", ram);
    const std::string text = "The Auto-Tuner keeps " + std::string(trelm::index_mode_name(choice)) + " for " +
                             std::to_string(n) + " vectors on a machine with " + gb +
                             " GB of RAM: there is no migration to HNSW to time on this data set.";
    emit.note(d, kSection, text);
    std::printf("  %-6s %s\n", kSection.c_str(), text.c_str());
    return;
  }
  const int reps = opts.quick ? 1 : opts.reps;
  const auto unit_base = unit_rows(d.base, dim);
  const auto unit_queries = unit_rows(d.queries, dim);

  // Declared before the database, so that the database (which flushes when it closes) goes first.
  std::optional<ScratchDir> dir;
  std::unique_ptr<trelm::TrelmDatabase> db;
  std::optional<trelm::HnswConfig> migrated;  // read back from the graph file the migration writes
  std::unique_ptr<HnswlibGraph> peer;
  std::vector<double> t_ours, t_peer, ratios;
  for (int r = 0; r < reps; ++r) {
    auto migrate = [&] {
      db.reset();
      dir.reset();
      dir.emplace("auto");
      QuietStdout quiet;
      db = flat_database(*dir, d);
      t_ours.push_back(seconds_of([&] {
        must(db->set_mode("auto"), "set_mode");
        must(db->persist(), "persist");
      }));
      auto graph = trelm::HnswIndex::load(dir->path());
      if (!graph || graph->size() != n) throw std::runtime_error("the Auto-Tuner did not migrate to HNSW");
      migrated = graph->config();
    };
    auto build_peer = [&] {
      peer.reset();
      t_peer.push_back(seconds_of([&] {
        peer = std::make_unique<HnswlibGraph>(unit_base.data(), n, dim, migrated->m, migrated->ef_construction,
                                              opts.threads, 100 + r);
      }));
    };
    // hnswlib takes its parameters from the first migration, so the order alternates from there.
    in_turn(r % 2 == 0, migrate, build_peer);
    ratios.push_back(t_ours.back() / t_peer.back());
  }
  emit.metric(d, kSection, "trelm auto migration", "flat to HNSW", t_ours, "s");
  emit.metric(d, kSection, "hnswlib", "build", t_peer, "s");
  emit.ratio(d, kSection, "trelm migration / hnswlib build time", ratios, "lower");

  const uint64_t ef = migrated->ef_search;
  // The persist a search starts with finds nothing left to migrate; its cost on every Python
  // search in auto mode (the Auto-Tuner reads the machine's RAM each time) is measured on its own.
  std::vector<double> prepare_us;
  for (int r = 0; r < reps; ++r) {
    const size_t calls = std::min<size_t>(q, 200);
    QuietStdout quiet;
    prepare_us.push_back(seconds_of([&] {
                           for (size_t i = 0; i < calls; ++i) must(db->search_prepare(d.query_span(i)), "prepare");
                         }) *
                         1e6 / double(calls));
  }
  std::vector<std::vector<int64_t>> res_ours(q), res_peer(q);
  auto q_ours = [&](size_t i) { res_ours[i] = indexes_of(must(db->search_run(d.query_span(i), kK), "search_run")); };
  peer->set_ef(ef);
  auto q_peer = [&](size_t i) { res_peer[i] = peer->search(unit_queries.data() + i * dim, kK); };
  queries_per_second(q, opts.threads, q_ours, 0);
  queries_per_second(q, opts.threads, q_peer, 0);
  std::vector<double> qps_ours, qps_peer;
  for (int r = 0; r < reps; ++r) {
    in_turn(
        r % 2 == 0, [&] { qps_ours.push_back(queries_per_second(q, opts.threads, q_ours)); },
        [&] { qps_peer.push_back(queries_per_second(q, opts.threads, q_peer)); });
  }
  const nlohmann::json extra = {{"threads", opts.threads}, {"m", migrated->m},
                                {"ef_construction", migrated->ef_construction}};
  emit.curve(d, kSection, "trelm auto (migrated HNSW)", "ef_search", double(ef), recall_at_k(d, gt, res_ours),
             qps_ours, extra);
  emit.curve(d, kSection, "hnswlib", "ef_search", double(ef), recall_at_k(d, gt, res_peer), qps_peer, extra);
  emit.metric(d, kSection, "trelm auto", "search_prepare per call", prepare_us, "us");
  emit.note(d, kSection,
            "Migration timed end to end: set_mode('auto') (the Auto-Tuner's analysis), then persist(), which builds "
            "the graph (M " +
                std::to_string(migrated->m) + ", ef_construction " + std::to_string(migrated->ef_construction) +
                ") over the flat store on the worker pool and writes hnsw.graph. hnswlib: the same M and "
                "ef_construction, addPoint from " +
                std::to_string(opts.threads) +
                " threads over unit-length copies. Search: search_run from " + std::to_string(opts.threads) +
                " caller threads at the migration's ef_search " + std::to_string(ef) +
                "; search_prepare, which a Python search runs first with the interpreter lock held, is measured "
                "apart.");
}

}  // namespace bench
