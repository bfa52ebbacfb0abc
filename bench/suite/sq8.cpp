// SQ8: trelm's scalar-quantized mode, driven through the database facade as an application drives
// it (string ids, metadata, files on disk), against FAISS IndexScalarQuantizer with 8 bits per
// component. FAISS gets unit-length copies and inner product, so both rank by cosine.
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_common.hpp"
#include "core/database/trelm_database.hpp"

namespace bench {

namespace {

constexpr size_t kK = 10;
// Both quantizers learn each component's range (its least and greatest value) from these rows.
constexpr size_t kTrainRows = 20000;
// FAISS scans a single query on one core, so a pass over a thousand queries takes up to a minute.
// A scan costs the same for every query, so single-query throughput is timed on as many leading
// queries as the slower contender gets through in about this time, but no fewer than a few (a quick
// run, which only checks that the suite runs, takes less).
constexpr double kSingleSeconds = 0.4, kQuickSingleSeconds = 0.15;
constexpr size_t kLeastSingle = 20, kQuickLeastSingle = 5;
// Least time behind one throughput figure (a quick run only checks that the suite runs).
constexpr double kMinSeconds = 0.25, kQuickMinSeconds = 0.1;

const std::string kSection = "sq8";
const std::string kTrelm = "trelm SQ8";
const std::string kPeer = "FAISS IndexScalarQuantizer";

using idx_t = faiss::Index::idx_t;

// The scratch directory outlives the database that keeps its files open.
struct TrelmSide {
  ScratchDir dir{"sq8"};
  std::unique_ptr<trelm::TrelmDatabase> db;
};

}  // namespace

void run_sq8(const DataSet& d, const GroundTruth& gt, const Options& opts, Emitter& emit) {
  const size_t q = d.q(), train_n = std::min(d.n(), kTrainRows);
  const std::vector<float> unit_base = unit_rows(d.base, d.dim), unit_queries = unit_rows(d.queries, d.dim);
  const trelm::FloatRows training = to_rows(d.base.data(), train_n, d.dim);
  const trelm::FloatRows rows = to_rows(d.base.data(), d.n(), d.dim);
  const trelm::FloatRows query_rows = to_rows(d.queries.data(), q, d.dim);
  std::vector<std::string> ids(d.n()), metadata(d.n(), "{}");
  for (size_t i = 0; i < d.n(); ++i) ids[i] = std::to_string(i);

  std::vector<double> train_t, add_t, build_t, train_p, add_p, build_p, build_ratio;
  std::vector<double> single_t, single_p, batch_t, batch_p, single_ratio, batch_ratio;
  std::vector<double> recall_single_t, recall_batch_t, recall_single_p, recall_batch_p;
  size_t differing = 0, timed = q;
  const double single_seconds = opts.quick ? kQuickSingleSeconds : kSingleSeconds;
  const double min_seconds = opts.quick ? kQuickMinSeconds : kMinSeconds;
  const size_t least_single = opts.quick ? kQuickLeastSingle : kLeastSingle;
  for (int rep = 0; rep < opts.reps; ++rep) {
    const bool trelm_first = rep % 2 == 0;
    std::unique_ptr<TrelmSide> ours;
    std::unique_ptr<faiss::IndexScalarQuantizer> peer;

    auto build_ours = [&] {
      ours = std::make_unique<TrelmSide>();
      QuietStdout quiet;
      train_t.push_back(seconds_of([&] {
        ours->db = must(trelm::TrelmDatabase::new_scalar_quantized(ours->dir.str(), d.dim, training), "SQ8 database");
      }));
      add_t.push_back(seconds_of([&] {
        must(ours->db->add(ids, rows, metadata), "add");
        must(ours->db->persist(), "persist");
      }));
      build_t.push_back(train_t.back() + add_t.back());
    };
    auto build_peer = [&] {
      peer = std::make_unique<faiss::IndexScalarQuantizer>(static_cast<int>(d.dim), faiss::ScalarQuantizer::QT_8bit,
                                                           faiss::METRIC_INNER_PRODUCT);
      train_p.push_back(seconds_of([&] { peer->train(static_cast<idx_t>(train_n), unit_base.data()); }));
      add_p.push_back(seconds_of([&] { peer->add(static_cast<idx_t>(d.n()), unit_base.data()); }));
      build_p.push_back(train_p.back() + add_p.back());
    };
    if (trelm_first) {
      build_ours();
      build_peer();
    } else {
      build_peer();
      build_ours();
    }
    build_ratio.push_back(build_t.back() / build_p.back());

    Results res_single_t(q), res_single_p(q), res_batch_t, res_batch_p(q);
    auto one_ours = [&](size_t i) {
      must(ours->db->search_prepare(d.query_span(i)), "search");
      res_single_t[i] = indexes_of(must(ours->db->search_run(d.query_span(i), kK), "search"));
    };
    std::vector<float> dist(kK);
    std::vector<idx_t> labels(kK);
    auto one_peer = [&](size_t i) {
      peer->search(1, unit_queries.data() + i * d.dim, kK, dist.data(), labels.data());
      res_single_p[i].assign(labels.begin(), labels.end());
    };
    auto batch_ours = [&] {
      must(ours->db->search_batch_prepare(query_rows), "batch search");
      auto lists = must(ours->db->search_batch_run(query_rows, kK), "batch search");
      res_batch_t.clear();
      for (const auto& hits : lists) res_batch_t.push_back(indexes_of(hits));
    };
    std::vector<float> bdist(q * kK);
    std::vector<idx_t> blabels(q * kK);
    auto batch_peer = [&] {
      peer->search(static_cast<idx_t>(q), unit_queries.data(), kK, bdist.data(), blabels.data());
      for (size_t i = 0; i < q; ++i) res_batch_p[i].assign(blabels.begin() + i * kK, blabels.begin() + (i + 1) * kK);
    };
    // Touching the freshly written pages and the pools first also tells how long one query takes.
    const size_t warm = std::min<size_t>(q, 5);
    const double ours_warm = seconds_of([&] {
      for (size_t i = 0; i < warm; ++i) one_ours(i);
    });
    const double peer_warm = seconds_of([&] {
      OmpThreads one(1);
      for (size_t i = 0; i < warm; ++i) one_peer(i);
    });
    const double slowest = std::max(ours_warm, peer_warm) / double(warm);
    if (rep == 0) timed = std::clamp(size_t(single_seconds / slowest), std::min(q, least_single), q);
    double st = 0, sp = 0, bt = 0, bp = 0;
    auto time_ours = [&] {
      st = queries_per_second(timed, 1, one_ours, min_seconds);
      bt = double(q) * queries_per_second(1, 1, [&](size_t) { batch_ours(); }, min_seconds);
    };
    auto time_peer = [&] {
      {
        OmpThreads one(1);
        sp = queries_per_second(timed, 1, one_peer, min_seconds);
      }
      bp = double(q) * queries_per_second(1, 1, [&](size_t) { batch_peer(); }, min_seconds);
    };
    if (trelm_first) {
      time_ours();
      time_peer();
    } else {
      time_peer();
      time_ours();
    }
    single_t.push_back(st);
    single_p.push_back(sp);
    batch_t.push_back(bt);
    batch_p.push_back(bp);
    single_ratio.push_back(st / sp);
    batch_ratio.push_back(bt / bp);

    recall_batch_t.push_back(recall_at_k(d, gt, res_batch_t));
    recall_batch_p.push_back(recall_at_k(d, gt, res_batch_p));
    recall_single_t.push_back(recall_at_k(d, gt, merged(res_single_t, res_batch_t, timed, differing)));
    recall_single_p.push_back(recall_at_k(d, gt, merged(res_single_p, res_batch_p, timed, differing)));
    peer.reset();
    ours.reset();
  }

  emit.metric(d, kSection, kTrelm, "train seconds", train_t, "s");
  emit.metric(d, kSection, kTrelm, "add seconds", add_t, "s");
  emit.metric(d, kSection, kTrelm, "train+add seconds", build_t, "s");
  emit.metric(d, kSection, kPeer, "train seconds", train_p, "s");
  emit.metric(d, kSection, kPeer, "add seconds", add_p, "s");
  emit.metric(d, kSection, kPeer, "train+add seconds", build_p, "s");
  emit.ratio(d, kSection, kTrelm + " / " + kPeer + " train+add time", build_ratio, "lower");
  emit.curve(d, kSection, kTrelm + " single", "k", double(kK), median(recall_single_t), single_t,
             {{"queries_timed", timed}, {"recall_runs", recall_single_t}});
  emit.curve(d, kSection, kPeer + " single", "k", double(kK), median(recall_single_p), single_p,
             {{"queries_timed", timed}, {"recall_runs", recall_single_p}});
  emit.curve(d, kSection, kTrelm + " batch", "k", double(kK), median(recall_batch_t), batch_t,
             {{"recall_runs", recall_batch_t}});
  emit.curve(d, kSection, kPeer + " batch", "k", double(kK), median(recall_batch_p), batch_p,
             {{"recall_runs", recall_batch_p}});
  emit.ratio(d, kSection, kTrelm + " / " + kPeer + " single QPS", single_ratio, "higher");
  emit.ratio(d, kSection, kTrelm + " / " + kPeer + " batch QPS", batch_ratio, "higher");
  emit.note(d, kSection,
            "Both quantizers are trained on the first " + std::to_string(train_n) +
                " rows (FAISS on their unit-length copies). trelm's add time is the database's add of " +
                std::to_string(d.n()) + " rows with string ids and metadata, plus the persist that writes its files; "
                "FAISS's is IndexScalarQuantizer::add in memory.");
  emit.note(d, kSection,
            "Single queries run one after another from one caller thread: trelm's scan of one query is spread "
            "over " + std::to_string(opts.threads) +
                " threads, FAISS scans one query on one thread. Single-query QPS is timed on the first " +
                std::to_string(timed) +
                " queries; recall covers every query, the rest taken from the batch call, which runs the same scan"
                " per query. Batch: one call with all " +
                std::to_string(q) + " queries (trelm scans them one after another, FAISS spreads them over " +
                std::to_string(opts.threads) + " OpenMP threads).");
  if (differing)
    emit.note(d, kSection,
              std::to_string(differing) + " single-query results differed from the batch call's for the same query.");
}

}  // namespace bench
