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
#include "scan_compare.hpp"
#include "core/database/trelm_database.hpp"

namespace bench {

namespace {

// Both quantizers learn each component's range (its least and greatest value) from these rows.
constexpr size_t kTrainRows = 20000;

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

// Each repetition builds both contenders from scratch, times their training and adding, and hands
// both to `searches` for the query timings. All inputs are prepared once, before the loop, and
// reused by every repetition.
void run_sq8(const DataSet& d, const GroundTruth& gt, const Options& opts, Emitter& emit) {
  // Both sides train on the first `train_n` rows. For example, 50000 rows give 20000, and 5000
  // rows give all 5000.
  const size_t train_n = std::min(d.n(), kTrainRows);
  const std::vector<float> unit_base = unit_rows(d.base, d.dim);
  const trelm::FloatRows training = to_rows(d.base.data(), train_n, d.dim);
  const trelm::FloatRows rows = to_rows(d.base.data(), d.n(), d.dim);
  // Ids are the row indexes as decimal strings ("0" to "n-1"), and every row's metadata is an
  // empty JSON object.
  std::vector<std::string> ids(d.n()), metadata(d.n(), "{}");
  for (size_t i = 0; i < d.n(); ++i) ids[i] = std::to_string(i);

  std::vector<double> train_t, add_t, build_t, train_p, add_p, build_p, build_ratio;
  ScanComparison searches(d, gt, opts);
  for (int rep = 0; rep < opts.reps; ++rep) {
    // The build order alternates: even repetitions build trelm first and odd ones build FAISS
    // first, so neither side always runs first.
    const bool trelm_first = rep % 2 == 0;
    std::unique_ptr<TrelmSide> ours;
    std::unique_ptr<faiss::IndexScalarQuantizer> peer;

    auto build_ours = [&] {
      ours = std::make_unique<TrelmSide>();
      QuietStdout quiet;
      // trelm's train time is the creation of the database, which takes the raw training rows.
      train_t.push_back(seconds_of([&] {
        ours->db = must(trelm::TrelmDatabase::new_scalar_quantized(ours->dir.str(), d.dim, training), "SQ8 database");
      }));
      add_t.push_back(seconds_of([&] {
        must(ours->db->add(ids, rows, metadata), "add");
        must(ours->db->persist(), "persist");
      }));
      // Each build time is the sum of the two phases just timed.
      build_t.push_back(train_t.back() + add_t.back());
    };
    auto build_peer = [&] {
      peer = std::make_unique<faiss::IndexScalarQuantizer>(static_cast<int>(d.dim), faiss::ScalarQuantizer::QT_8bit,
                                                           faiss::METRIC_INNER_PRODUCT);
      // The rows are stored one after another, so the first `train_n` rows of `unit_base` are its
      // leading `train_n * dim` floats.
      train_p.push_back(seconds_of([&] { peer->train(static_cast<idx_t>(train_n), unit_base.data()); }));
      add_p.push_back(seconds_of([&] { peer->add(static_cast<idx_t>(d.n()), unit_base.data()); }));
      build_p.push_back(train_p.back() + add_p.back());
    };
    in_turn(trelm_first, build_ours, build_peer);
    // Above 1 means trelm built more slowly. For example, 3.0 s against 1.5 s gives 2.0.
    build_ratio.push_back(build_t.back() / build_p.back());

    // The searches need both built indexes, so this must come before the resets.
    searches.round(*ours->db, *peer, trelm_first);
    // Both sides are freed before the next repetition builds new ones. Inside `TrelmSide`, `db` is
    // destroyed before `dir` because members are destroyed in reverse order of declaration.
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
  emit.note(d, kSection,
            "Both quantizers are trained on the first " + std::to_string(train_n) +
                " rows (FAISS on their unit-length copies). trelm's add time is the database's add of " +
                std::to_string(d.n()) + " rows with string ids and metadata, plus the persist that writes its files; "
                "FAISS's is IndexScalarQuantizer::add in memory.");
  // The `batch_threading` text says that FAISS's thread count comes from `opts.threads`.
  searches.emit(emit, kSection, kTrelm, kPeer, "trelm scans them one after another, FAISS spreads them over " + std::to_string(opts.threads) + " OpenMP threads");
}

}  // namespace bench
