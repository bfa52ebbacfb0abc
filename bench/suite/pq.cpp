// PQ: trelm's product-quantized mode, driven through the database facade as an application drives
// it (string ids, metadata, files on disk), against FAISS IndexPQ with as many sub-quantizers as
// trelm chooses for the dimension and 256 centroids (8 bits) each. FAISS gets unit-length copies
// and inner product, as close to trelm's cosine ranking as its product quantizer comes.
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexPQ.h>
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
#include "utils/quantization/product_quantizer.hpp"

namespace bench {

namespace {

// 256 centroids per codebook: FAISS asks for at least 39 training points per centroid.
constexpr size_t kTrainRows = 10000;

const std::string kSection = "pq";
const std::string kTrelm = "trelm PQ";
const std::string kPeer = "FAISS IndexPQ";

using idx_t = faiss::Index::idx_t;

// The scratch directory outlives the database that keeps its files open.
struct TrelmSide {
  ScratchDir dir{"pq"};
  std::unique_ptr<trelm::TrelmDatabase> db;
};

// FAISS trains its codebooks one after another, each by a k-means whose every iteration opens a few
// OpenMP regions over a few milliseconds of work. On an idle machine threads help; on a busy one
// each region waits for its last thread to be scheduled, and training on all threads can take far
// longer than on one. FAISS trains with whichever of the two counts runs a few iterations of one
// codebook's k-means faster here and now; the probe times are returned for the report.
struct TrainingThreads {
  int threads = 1;
  double one = 0, many = 0;
};

TrainingThreads faiss_training_threads(const std::vector<float>& unit_base, size_t train_n, size_t dim, size_t d_sub,
                                       int threads) {
  std::vector<float> slice(train_n * d_sub);
  for (size_t i = 0; i < train_n; ++i)
    std::copy_n(unit_base.data() + i * dim, d_sub, slice.data() + i * d_sub);
  auto probe = [&](int t) {
    OmpThreads scope(t);
    faiss::ClusteringParameters cp;
    cp.niter = 3;
    faiss::Clustering clustering(static_cast<int>(d_sub), 256, cp);
    faiss::IndexFlatL2 assign(static_cast<idx_t>(d_sub));
    return seconds_of([&] { clustering.train(static_cast<idx_t>(train_n), slice.data(), assign); });
  };
  TrainingThreads out;
  out.one = probe(1);
  out.many = threads > 1 ? probe(threads) : out.one;
  out.threads = out.many < out.one ? threads : 1;
  return out;
}

}  // namespace

void run_pq(const DataSet& d, const GroundTruth& gt, const Options& opts, Emitter& emit) {
  const size_t train_n = std::min(d.n(), kTrainRows);
  const std::vector<float> unit_base = unit_rows(d.base, d.dim);
  const auto shape = trelm::ProductQuantizer::shape_for(d.dim);
  if (!shape) {
    emit.note(d, kSection, "trelm has no product quantizer for dimension " + std::to_string(d.dim));
    return;
  }
  const size_t m = shape->m;
  const TrainingThreads train_threads =
      faiss_training_threads(unit_base, train_n, d.dim, shape->d_sub, static_cast<int>(opts.threads));
  const trelm::FloatRows training = to_rows(d.base.data(), train_n, d.dim);
  const trelm::FloatRows rows = to_rows(d.base.data(), d.n(), d.dim);
  std::vector<std::string> ids(d.n()), metadata(d.n(), "{}");
  for (size_t i = 0; i < d.n(); ++i) ids[i] = std::to_string(i);

  std::vector<double> train_t, add_t, build_t, train_p, add_p, build_p, train_ratio, add_ratio;
  ScanComparison searches(d, gt, opts);
  // FAISS's training takes tens of seconds on the wider sets: a quick run trains once and times
  // the searches of that one build in every repetition.
  const int builds = opts.quick ? 1 : opts.reps;
  std::unique_ptr<TrelmSide> ours;
  std::unique_ptr<faiss::IndexPQ> peer;
  for (int rep = 0; rep < opts.reps; ++rep) {
    const bool trelm_first = rep % 2 == 0;

    auto build_ours = [&] {
      ours = std::make_unique<TrelmSide>();
      QuietStdout quiet;
      train_t.push_back(seconds_of([&] {
        ours->db = must(trelm::TrelmDatabase::new_product_quantized(ours->dir.str(), d.dim, training), "PQ database");
      }));
      add_t.push_back(seconds_of([&] {
        must(ours->db->add(ids, rows, metadata), "add");
        must(ours->db->persist(), "persist");
      }));
      build_t.push_back(train_t.back() + add_t.back());
    };
    auto build_peer = [&] {
      peer = std::make_unique<faiss::IndexPQ>(static_cast<int>(d.dim), m, 8, faiss::METRIC_INNER_PRODUCT);
      {
        OmpThreads scope(train_threads.threads);
        train_p.push_back(seconds_of([&] { peer->train(static_cast<idx_t>(train_n), unit_base.data()); }));
      }
      add_p.push_back(seconds_of([&] { peer->add(static_cast<idx_t>(d.n()), unit_base.data()); }));
      build_p.push_back(train_p.back() + add_p.back());
    };
    if (rep < builds) {
      peer.reset();
      ours.reset();
      in_turn(trelm_first, build_ours, build_peer);
      train_ratio.push_back(train_t.back() / train_p.back());
      add_ratio.push_back(add_t.back() / add_p.back());
    }

    searches.round(*ours->db, *peer, trelm_first);
  }
  peer.reset();
  ours.reset();

  emit.metric(d, kSection, kTrelm, "train seconds", train_t, "s");
  emit.metric(d, kSection, kTrelm, "add seconds", add_t, "s");
  emit.metric(d, kSection, kTrelm, "train+add seconds", build_t, "s");
  emit.metric(d, kSection, kPeer, "train seconds", train_p, "s");
  emit.metric(d, kSection, kPeer, "add seconds", add_p, "s");
  emit.metric(d, kSection, kPeer, "train+add seconds", build_p, "s");
  emit.ratio(d, kSection, kTrelm + " / " + kPeer + " train time", train_ratio, "lower");
  emit.ratio(d, kSection, kTrelm + " / " + kPeer + " add time", add_ratio, "lower");
  emit.note(d, kSection,
            "m = " + std::to_string(m) + " sub-quantizers of " + std::to_string(d.dim / m) +
                " components, 256 centroids each, for both (trelm takes m = d/8 when 8 divides d). Both train on the "
                "first " + std::to_string(train_n) +
                " rows (FAISS on their unit-length copies): trelm by spherical k-means, its codebooks in parallel "
                "(the time includes writing codebooks.bin), FAISS by k-means, one codebook after another. trelm "
                "scores a code by the mean cosine of the query's sub-vectors with the code's unit-length centroids "
                "(a sub-vector's length is not kept), FAISS by the inner product with the reconstruction. trelm's add time is the database's add of " +
                std::to_string(d.n()) + " rows with string ids and metadata, plus the persist that writes its files; "
                "FAISS's is IndexPQ::add in memory.");
  emit.note(d, kSection,
            "FAISS trained on " + std::to_string(train_threads.threads) +
                " OpenMP thread(s): three k-means iterations of one codebook took " +
                std::to_string(train_threads.one) + " s on 1 thread and " + std::to_string(train_threads.many) +
                " s on " + std::to_string(opts.threads) + ", and FAISS gets the faster.");
  searches.emit(emit, kSection, kTrelm, kPeer, "both spread the queries over " + std::to_string(opts.threads) + " threads");
  if (builds < opts.reps)
    emit.note(d, kSection, "Quick run: trained once; the searches of that build are timed in every repetition.");
}

}  // namespace bench
