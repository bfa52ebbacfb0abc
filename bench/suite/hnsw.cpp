// The HNSW section: trelm's graph against hnswlib and FAISS IndexHNSWFlat, all with M 16 and
// ef_construction 200 and the same threads: build time, graph memory per vector, and recall@10 with
// QPS along ef_search. trelm reads the raw vectors from its store and ranks by its own cosine; the
// peers get unit-length copies and inner product, which ranks the same way.
#include <faiss/IndexHNSW.h>
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "hnswlib_peer.hpp"
#include "index/hnsw/hnsw_index.hpp"
#include "storage/flat/vector_storage.hpp"

namespace bench {

namespace {

constexpr uint64_t kM = 16, kEfConstruction = 200;
constexpr size_t kK = 10;
constexpr size_t kAddBatch = 10000;
const std::string kSection = "hnsw";

// Bytes the process holds from malloc, for the heap growth of a build (every arena counted).
double heap_in_use() {
  const struct mallinfo2 mi = ::mallinfo2();
  return double(mi.uordblks + mi.hblkhd);
}

// HnswIndex has no setter for ef_search; its graph file ends with the configuration in field
// order (five u64 fields, the f32 ml, one flag byte), so the same graph with another ef_search is
// the decode of its file with that field rewritten. The check catches a change of the layout.
trelm::HnswIndex with_ef_search(const trelm::HnswIndex& g, uint64_t ef) {
  auto bytes = g.to_bytes();
  constexpr size_t kFromEfSearchToEnd = sizeof(uint64_t) + sizeof(float) + 1;
  if (bytes.size() < kFromEfSearchToEnd) throw std::runtime_error("graph file too short");
  std::memcpy(bytes.data() + bytes.size() - kFromEfSearchToEnd, &ef, sizeof ef);
  auto copy = must(trelm::HnswIndex::from_bytes(bytes), "graph decode");
  trelm::HnswConfig expected = g.config();
  expected.ef_search = ef;
  if (!(copy.config() == expected) || copy.size() != g.size())
    throw std::runtime_error("the graph file layout changed: ef_search is no longer where it was");
  return copy;
}

// FAISS's graph: the neighbour table of every level and its offsets, and the levels.
double faiss_graph_bytes(const faiss::IndexHNSWFlat& f) {
  return double(f.hnsw.neighbors.size() * sizeof(faiss::HNSW::storage_idx_t) +
                f.hnsw.offsets.size() * sizeof(size_t) + f.hnsw.levels.size() * sizeof(int));
}

struct Built {
  std::vector<double> seconds;
  double graph_bytes = 0;  // of the last build
  double heap_bytes = 0;   // of the last build, vector copies taken off
};

}  // namespace

void run_hnsw(const DataSet& d, const GroundTruth& gt, const Options& opts, Emitter& emit) {
  const size_t n = d.n(), q = d.q(), dim = d.dim;
  // A million-vector graph takes minutes to build per library, and on the overlapping-subspace set
  // FAISS's build alone takes most of a minute; one build each keeps the suite short (the builds on
  // the subspace set are repeated, against hnswlib, through the Python module by bench/user_bench.py).
  const bool once = n >= 1000000 || d.key.starts_with("subspace-");
  const int build_reps = once || opts.quick ? 1 : opts.reps;
  const int reps = opts.quick ? 1 : opts.reps;
  const std::vector<uint64_t> efs =
      opts.quick ? std::vector<uint64_t>{10, 50, 200} : std::vector<uint64_t>{10, 20, 40, 80, 120, 200, 400};
  const double vector_bytes = double(n) * double(dim) * sizeof(float);

  ScratchDir dir("hnsw");
  trelm::VectorStorage store = must(trelm::VectorStorage::open(dir.path(), dim), "open store");
  for (size_t b = 0; b < n; b += kAddBatch) {
    const size_t e = std::min(n, b + kAddBatch);
    must(store.add_batch(to_rows(d.row(b), e - b, dim)), "add");
  }
  must(store.flush(), "flush");
  const auto unit_base = unit_rows(d.base, dim);
  const auto unit_queries = unit_rows(d.queries, dim);

  std::unique_ptr<trelm::HnswIndex> ours;
  std::unique_ptr<HnswlibGraph> hl;
  std::unique_ptr<faiss::IndexHNSWFlat> fh;
  Built b_ours, b_hl, b_fh;
  std::vector<double> r_hl, r_fh;
  for (int r = 0; r < build_reps; ++r) {
    auto build_ours = [&] {
      ours.reset();
      const double h0 = heap_in_use();
      auto g = std::make_unique<trelm::HnswIndex>(trelm::HnswConfig::with_m(kM, kEfConstruction, kK));
      {
        QuietStdout quiet;
        b_ours.seconds.push_back(seconds_of([&] { g->insert_missing(store); }));
      }
      b_ours.heap_bytes = heap_in_use() - h0;
      b_ours.graph_bytes = double(g->memory_bytes());
      ours = std::move(g);
    };
    auto build_hl = [&] {
      hl.reset();
      const double h0 = heap_in_use();
      b_hl.seconds.push_back(seconds_of([&] {
        hl = std::make_unique<HnswlibGraph>(unit_base.data(), n, dim, kM, kEfConstruction, opts.threads, 100 + r);
      }));
      b_hl.heap_bytes = heap_in_use() - h0 - vector_bytes;
      b_hl.graph_bytes = hl->graph_bytes();
    };
    auto build_fh = [&] {
      fh.reset();
      const double h0 = heap_in_use();
      b_fh.seconds.push_back(seconds_of([&] {
        fh = std::make_unique<faiss::IndexHNSWFlat>(static_cast<int>(dim), static_cast<int>(kM),
                                                    faiss::METRIC_INNER_PRODUCT);
        fh->hnsw.efConstruction = static_cast<int>(kEfConstruction);
        fh->add(static_cast<faiss::Index::idx_t>(n), unit_base.data());
      }));
      b_fh.heap_bytes = heap_in_use() - h0 - vector_bytes;
      b_fh.graph_bytes = faiss_graph_bytes(*fh);
    };
    const std::function<void()> order[] = {build_ours, build_hl, build_fh};
    for (int j = 0; j < 3; ++j) order[(r + j) % 3]();
    r_hl.push_back(b_ours.seconds.back() / b_hl.seconds.back());
    r_fh.push_back(b_ours.seconds.back() / b_fh.seconds.back());
  }
  if (once) emit.note(d, kSection, "Each graph is built once on this data set (the builds take minutes); the build "
                                   "figures are single runs.");
  emit.metric(d, kSection, "trelm HNSW", "build", b_ours.seconds, "s");
  emit.metric(d, kSection, "hnswlib", "build", b_hl.seconds, "s");
  emit.metric(d, kSection, "FAISS IndexHNSWFlat", "build", b_fh.seconds, "s");
  emit.ratio(d, kSection, "trelm / hnswlib build time", r_hl, "lower");
  emit.ratio(d, kSection, "trelm / FAISS IndexHNSWFlat build time", r_fh, "lower");
  emit.metric(d, kSection, "trelm HNSW", "graph bytes per vector", {b_ours.graph_bytes / double(n)}, "B");
  emit.metric(d, kSection, "hnswlib", "graph bytes per vector", {b_hl.graph_bytes / double(n)}, "B");
  emit.metric(d, kSection, "FAISS IndexHNSWFlat", "graph bytes per vector", {b_fh.graph_bytes / double(n)}, "B");
  emit.metric(d, kSection, "trelm HNSW", "heap growth per vector", {b_ours.heap_bytes / double(n)}, "B");
  emit.metric(d, kSection, "hnswlib", "heap growth per vector", {b_hl.heap_bytes / double(n)}, "B");
  emit.metric(d, kSection, "FAISS IndexHNSWFlat", "heap growth per vector", {b_fh.heap_bytes / double(n)}, "B");
  emit.note(d, kSection,
            "Graph bytes per vector, counted from each index's own structures without the vectors: trelm's "
            "memory_bytes() (its graph holds no vectors; they stay in the mapped store); hnswlib's level-0 "
            "block and label per element, its upper-level lists, the list pointer, level and lock per element; "
            "FAISS's neighbour table, offsets and levels. Heap growth per vector: malloc'd bytes held after the "
            "build minus before (mallinfo2), less the " +
                std::to_string(dim * sizeof(float)) + " bytes per vector that hnswlib and FAISS copy in.");
  emit.note(d, kSection,
            "Builds: trelm insert_missing on its worker pool, hnswlib addPoint from " + std::to_string(opts.threads) +
                " threads, FAISS add with " + std::to_string(opts.threads) +
                " OpenMP threads; the order of the three rotates between repetitions. trelm's build time does "
                "not include writing the vectors to its store (done before), the peers' includes copying them.");

  // Catch-ups: a database persisted batch by batch links each batch into the graph it has. Nine
  // tenths of the data in one batch, then ten batches of a hundredth each; each batch's time, and
  // the recall of the graph they leave, next to the graph built in one batch above.
  {
    constexpr size_t kCatchUps = 10;
    const size_t per = std::max<size_t>(n / 100, 1), start = n > kCatchUps * per ? n - kCatchUps * per : 0;
    ScratchDir cdir("hnsw-catch-up");
    trelm::VectorStorage grown = must(trelm::VectorStorage::open(cdir.path(), dim), "open store");
    must(grown.add_batch(to_rows(d.row(0), start, dim)), "add");
    must(grown.flush(), "flush");
    trelm::HnswIndex g(trelm::HnswConfig::with_m(kM, kEfConstruction, kK));
    std::vector<double> batch_seconds;
    {
      QuietStdout quiet;
      g.insert_missing(grown);
      for (size_t b = start; b < n; b += per) {
        const size_t e = std::min(n, b + per);
        must(grown.add_batch(to_rows(d.row(b), e - b, dim)), "add");
        must(grown.flush(), "flush");
        batch_seconds.push_back(seconds_of([&] { g.insert_missing(grown); }));
      }
    }
    emit.metric(d, kSection, "trelm HNSW", "catch-up of a 1% batch", batch_seconds, "s");
    for (const uint64_t ef : {uint64_t{50}, uint64_t{200}}) {
      const trelm::HnswIndex caught_up = with_ef_search(g, ef), at_once = with_ef_search(*ours, ef);
      std::vector<std::vector<int64_t>> res_caught_up(q), res_at_once(q);
      for (size_t i = 0; i < q; ++i) {
        for (const auto& h : caught_up.search(d.query_span(i), kK, grown)) res_caught_up[i].push_back(int64_t(h.index));
        for (const auto& h : at_once.search(d.query_span(i), kK, store)) res_at_once[i].push_back(int64_t(h.index));
      }
      const std::string at = " at ef_search " + std::to_string(ef);
      emit.metric(d, kSection, "trelm HNSW", "recall@10 after the catch-ups" + at, {recall_at_k(d, gt, res_caught_up)}, "");
      emit.metric(d, kSection, "trelm HNSW", "recall@10 built in one batch" + at, {recall_at_k(d, gt, res_at_once)}, "");
    }
    emit.note(d, kSection,
              "Catch-ups: " + std::to_string(start) + " vectors inserted in one batch, then " +
                  std::to_string(kCatchUps) + " batches of " + std::to_string(per) +
                  " inserted one after another (insert_missing after each batch is added to the store), as "
                  "a database persisted after every add does; the metric gives each batch's time.");
  }

  std::vector<std::vector<int64_t>> res_ours(q), res_hl(q), res_fh(q);
  for (const uint64_t ef : efs) {
    const trelm::HnswIndex g = with_ef_search(*ours, ef);
    hl->set_ef(ef);
    // FAISS 1.7.3 takes ef_search from the index even when a search is given SearchParametersHNSW.
    fh->hnsw.efSearch = static_cast<int>(ef);
    auto q_ours = [&](size_t i) {
      const auto hits = g.search(d.query_span(i), kK, store);
      auto& out = res_ours[i];
      out.clear();
      for (const auto& h : hits) out.push_back(static_cast<int64_t>(h.index));
    };
    auto q_hl = [&](size_t i) { res_hl[i] = hl->search(unit_queries.data() + i * dim, kK); };
    auto q_fh = [&](size_t i) {
      OmpThreads solo(1);
      float dist[kK];
      faiss::Index::idx_t idx[kK];
      fh->search(1, unit_queries.data() + i * dim, kK, dist, idx);
      res_fh[i].assign(idx, idx + kK);
    };
    if (ef == efs.front()) {  // one untimed pass each, so that no index is timed cold
      queries_per_second(q, opts.threads, q_ours, 0);
      queries_per_second(q, opts.threads, q_hl, 0);
      queries_per_second(q, opts.threads, q_fh, 0);
    }
    std::vector<double> many[3], one[3];
    const std::function<void(size_t)> fns[3] = {q_ours, q_hl, q_fh};
    for (int r = 0; r < reps; ++r)
      for (int j = 0; j < 3; ++j) {
        const int s = (r + j) % 3;
        many[s].push_back(queries_per_second(q, opts.threads, fns[s]));
        one[s].push_back(queries_per_second(q, 1, fns[s]));
      }
    const char* names[3] = {"trelm HNSW", "hnswlib", "FAISS IndexHNSWFlat"};
    const std::vector<std::vector<int64_t>>* results[3] = {&res_ours, &res_hl, &res_fh};
    for (int s = 0; s < 3; ++s)
      emit.curve(d, kSection, names[s], "ef_search", double(ef), recall_at_k(d, gt, *results[s]), many[s],
                 {{"qps_1thread", median(one[s])}, {"qps_1thread_runs", one[s]}, {"threads", opts.threads}});
  }
  emit.note(d, kSection,
            "Search: single queries (k = 10) from " + std::to_string(opts.threads) +
                " caller threads (qps) and from one (qps_1thread). trelm's layer-0 search keeps max(ef_search, 2k) "
                "candidates, the peers' max(ef_search, k), so at ef_search 10 trelm searches with 20. trelm's "
                "ef_search is set per run by decoding the graph file with that field changed (HnswIndex has no "
                "setter); FAISS's is set on the index (hnsw.efSearch), and each of its single-query calls runs with an "
                "OpenMP team of one.");
}

}  // namespace bench
