/*
 * Times trelm's database search against a FAISS index on the same queries and accumulates the
 * results over repetitions. The constructor prepares unit-length query copies for FAISS and row
 * views for trelm. Each call to round warms both sides, then times single and batch search in the
 * order it is given. It appends throughput, trelm/FAISS ratios and recall at k. The single-query
 * sample size is fixed on the first call. emit writes curves, ratios and notes from whatever
 * rounds have been collected.
 */
#include "scan_compare.hpp"

#include <algorithm>

namespace bench {

namespace {

// Every search asks for 10 neighbours, and all recall figures are at this k.
constexpr size_t kK = 10;
// A full pass of single queries through FAISS's one-thread scan takes minutes on the larger sets:
// single queries are timed on a leading subset sized so that the slower side takes about this long.
constexpr double kSingleSeconds = 0.4, kQuickSingleSeconds = 0.15;
// Lower bound on the number of single queries timed, itself capped by the query count.
constexpr size_t kLeastSingle = 20, kQuickLeastSingle = 5;
// The minimum time handed to each queries_per_second measurement.
constexpr double kMinSeconds = 0.25, kQuickMinSeconds = 0.1;
using idx_t = faiss::Index::idx_t;

}  // namespace

// timed_ starts at the full query count and is replaced during the first round.
ScanComparison::ScanComparison(const DataSet& d, const GroundTruth& gt, const Options& opts)
    : d_(d),
      gt_(gt),
      opts_(opts),
      unit_queries_(unit_rows(d.queries, d.dim)),
      query_rows_(to_rows(d.queries.data(), d.q(), d.dim)),
      timed_(d.q()) {}

void ScanComparison::round(trelm::TrelmDatabase& db, faiss::Index& peer, bool trelm_first) {
  const size_t q = d_.q();
  const double min_seconds = opts_.quick ? kQuickMinSeconds : kMinSeconds;
  // res_batch_t starts empty because batch_ours rebuilds it with push_back; the other result lists
  // are sized q and written by index.
  Results res_single_t(q), res_single_p(q), res_batch_t, res_batch_p(q);
  // Prepare and run are both inside the timed call, so single-query throughput includes trelm's
  // prepare step.
  auto one_ours = [&](size_t i) {
    must(db.search_prepare(d_.query_span(i)), "search");
    res_single_t[i] = indexes_of(must(db.search_run(d_.query_span(i), kK), "search"));
  };
  std::vector<float> dist(kK);
  std::vector<idx_t> labels(kK);
  auto one_peer = [&](size_t i) {
    // FAISS searches the unit-length copy of query i, matching the unit-length base it was given.
    peer.search(1, unit_queries_.data() + i * d_.dim, kK, dist.data(), labels.data());
    res_single_p[i].assign(labels.begin(), labels.end());
  };
  auto batch_ours = [&] {
    must(db.search_batch_prepare(query_rows_), "batch search");
    auto lists = must(db.search_batch_run(query_rows_, kK), "batch search");
    res_batch_t.clear();
    for (const auto& hits : lists) res_batch_t.push_back(indexes_of(hits));
  };
  std::vector<float> bdist(q * kK);
  std::vector<idx_t> blabels(q * kK);
  auto batch_peer = [&] {
    peer.search(static_cast<idx_t>(q), unit_queries_.data(), kK, bdist.data(), blabels.data());
    // The flat label array holds q consecutive blocks of kK, one per query.
    for (size_t i = 0; i < q; ++i) res_batch_p[i].assign(blabels.begin() + i * kK, blabels.begin() + (i + 1) * kK);
  };
  // Touching the freshly written pages and the pools first also tells how long one query takes.
  const size_t warm = std::min<size_t>(q, 5);
  const double ours_warm = seconds_of([&] {
    for (size_t i = 0; i < warm; ++i) one_ours(i);
  });
  const double peer_warm = seconds_of([&] {
    // FAISS's warm-up runs on one OpenMP thread, as its single-query timing does below.
    OmpThreads one(1);
    for (size_t i = 0; i < warm; ++i) one_peer(i);
  });
  // Only the first round sizes the timed prefix, so every round times the same queries and the
  // rounds stay comparable.
  if (single_t_.empty()) {
    const double slowest = std::max(ours_warm, peer_warm) / double(std::max<size_t>(warm, 1));
    const double budget = opts_.quick ? kQuickSingleSeconds : kSingleSeconds;
    const size_t least = std::min(q, opts_.quick ? kQuickLeastSingle : kLeastSingle);
    // Example: with a slower side of 0.002 s per query and a 0.4 s budget, 200 queries are timed.
    // If that side takes 0.1 s, the 4 this gives is raised to 20. The result never exceeds q, and
    // a zero warm time means all q are timed.
    timed_ = slowest > 0 ? std::clamp(size_t(budget / slowest), least, q) : q;
  }
  double st = 0, sp = 0, bt = 0, bp = 0;
  auto time_ours = [&] {
    st = queries_per_second(timed_, 1, one_ours, min_seconds);
    // The whole batch call is measured as one unit, then multiplied by q to give queries per
    // second.
    bt = double(q) * queries_per_second(1, 1, [&](size_t) { batch_ours(); }, min_seconds);
  };
  auto time_peer = [&] {
    {
      OmpThreads one(1);
      sp = queries_per_second(timed_, 1, one_peer, min_seconds);
    }
    bp = double(q) * queries_per_second(1, 1, [&](size_t) { batch_peer(); }, min_seconds);
  };
  in_turn(trelm_first, time_ours, time_peer);
  single_t_.push_back(st);
  single_p_.push_back(sp);
  batch_t_.push_back(bt);
  batch_p_.push_back(bp);
  // A ratio above 1 means trelm served more queries per second.
  single_ratio_.push_back(st / sp);
  batch_ratio_.push_back(bt / bp);
  recall_batch_t_.push_back(recall_at_k(d_, gt_, res_batch_t));
  recall_batch_p_.push_back(recall_at_k(d_, gt_, res_batch_p));
  // Single-query recall covers every query: timed_ single-query results plus batch results for the
  // rest. differing_ is handed to merged and later reported as the count of single results that
  // disagreed with the batch call.
  recall_single_t_.push_back(recall_at_k(d_, gt_, merged(res_single_t, res_batch_t, timed_, differing_)));
  recall_single_p_.push_back(recall_at_k(d_, gt_, merged(res_single_p, res_batch_p, timed_, differing_)));
}

// Recall is reported as the median over rounds, while throughput goes out as every round's value.
void ScanComparison::emit(Emitter& out, const std::string& section, const std::string& trelm_name,
                          const std::string& peer_name, const std::string& batch_threading) const {
  out.curve(d_, section, trelm_name + " single", "k", double(kK), median(recall_single_t_), single_t_,
            {{"queries_timed", timed_}, {"recall_runs", recall_single_t_}});
  out.curve(d_, section, peer_name + " single", "k", double(kK), median(recall_single_p_), single_p_,
            {{"queries_timed", timed_}, {"recall_runs", recall_single_p_}});
  out.curve(d_, section, trelm_name + " batch", "k", double(kK), median(recall_batch_t_), batch_t_,
            {{"recall_runs", recall_batch_t_}});
  out.curve(d_, section, peer_name + " batch", "k", double(kK), median(recall_batch_p_), batch_p_,
            {{"recall_runs", recall_batch_p_}});
  out.ratio(d_, section, trelm_name + " / " + peer_name + " single QPS", single_ratio_, "higher");
  out.ratio(d_, section, trelm_name + " / " + peer_name + " batch QPS", batch_ratio_, "higher");
  out.note(d_, section,
           "Single queries run one after another from one caller thread: trelm's scan of one query is spread over " +
               std::to_string(opts_.threads) +
               " threads, FAISS scans one query on one thread. Single-query QPS is timed on the first " +
               std::to_string(timed_) +
               " queries; recall covers every query, the rest taken from the batch call, which runs the same scan"
               " per query. Batch: one call with all " +
               std::to_string(d_.q()) + " queries (" + batch_threading + ").");
  // The disagreement note is only written when at least one single-query result differed.
  if (differing_)
    out.note(d_, section,
             std::to_string(differing_) + " single-query results differed from the batch call's for the same query.");
}

}  // namespace bench
