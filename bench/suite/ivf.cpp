// IVF: trelm's IVF index (k-means centroids, one HNSW graph per partition, every distance read in
// place from the flat store) against FAISS IndexIVFFlat (flat inner-product quantizer, inverted
// lists of the vectors themselves). Both train on the same leading rows with the same nlist and
// iteration cap; FAISS gets unit-length copies and inner product, so both rank by cosine.
//
// The database facade builds a fresh, untrained index whenever configure_ivf changes nprobe, so
// the index is driven directly: trained and filled once per build, then read back from its files
// with each nprobe.
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <omp.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "index/ivf/ivf_index.hpp"
#include "storage/flat/vector_storage.hpp"

namespace bench {

namespace {

constexpr size_t kK = 10;
// At nprobe 64 FAISS scans most of the data for every query, and one pass over a thousand queries
// takes a minute on one thread. Throughput is timed on as many leading queries as the slower
// contender gets through in about this time, but at least a few for every thread; a quick run, which
// only checks that the suite runs, takes less.
constexpr double kTimedSeconds = 0.4, kQuickTimedSeconds = 0.15;
constexpr size_t kLeastPerThread = 20, kQuickLeastPerThread = 5;
// Least time behind one throughput figure.
constexpr double kMinSeconds = 0.25, kQuickMinSeconds = 0.1;

const std::string kSection = "ivf";
const std::string kTrelm = "trelm IVF";
const std::string kPeer = "FAISS IndexIVFFlat";

using idx_t = faiss::Index::idx_t;

// Training prints one line per k-means iteration; it runs with file descriptor 1 on a temporary
// file whose lines are counted, so that the report can tell how many iterations ran before trelm
// stopped.
template <class F>
int iterations_of(F&& train) {
  std::fflush(stdout);
  std::FILE* log = std::tmpfile();
  const int saved = ::dup(1);
  if (!log || saved < 0) {
    if (log) std::fclose(log);
    if (saved >= 0) ::close(saved);
    QuietStdout quiet;
    train();
    return -1;
  }
  ::dup2(::fileno(log), 1);
  train();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::rewind(log);
  int n = 0;
  char line[512];
  while (std::fgets(line, sizeof line, log))
    if (std::strstr(line, "-> Iteration")) ++n;
  std::fclose(log);
  return n;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The saved index with another nprobe: the only way to change it without training again.
trelm::IvfIndex with_nprobe(const std::filesystem::path& dir, uint64_t dim, uint64_t nprobe) {
  const auto file = dir / "ivf" / "config.json";
  auto config = trelm::IvfConfig::from_json(read_text(file));
  if (!config) throw std::runtime_error("ivf/config.json: " + config.error().full());
  config->nprobe = nprobe;
  std::ofstream(file, std::ios::trunc) << config->to_json();
  auto index = trelm::IvfIndex::load(dir, dim);
  if (!index) throw std::runtime_error("cannot read the IVF index back");
  return std::move(*index);
}

}  // namespace

void run_ivf(const DataSet& d, const GroundTruth& gt, const Options& opts, Emitter& emit) {
  const size_t q = d.q();
  const std::vector<uint64_t> probes =
      opts.quick ? std::vector<uint64_t>{1, 8, 64} : std::vector<uint64_t>{1, 2, 4, 8, 16, 32, 64};
  const trelm::IvfConfig config = trelm::IvfConfig::configured(trelm::IvfConfig::default_index().nlist, 1);
  const uint64_t nlist = config.nlist;
  const std::vector<float> unit_base = unit_rows(d.base, d.dim), unit_queries = unit_rows(d.queries, d.dim);

  ScratchDir dir("ivf");
  std::optional<trelm::VectorStorage> store;
  {
    auto opened = trelm::VectorStorage::open(dir.path(), d.dim);
    if (!opened) throw std::runtime_error("flat store: " + opened.error().full());
    store.emplace(std::move(*opened));
    constexpr size_t chunk = 10000;
    for (size_t b = 0; b < d.n(); b += chunk) {
      const size_t e = std::min(d.n(), b + chunk);
      if (!store->add_batch(to_rows(d.row(b), e - b, d.dim))) throw std::runtime_error("flat store: add");
    }
    if (!store->flush()) throw std::runtime_error("flat store: flush");
  }
  const trelm::FloatRows sample = trelm::ivf_training_sample(*store);
  const size_t sample_n = sample.size();

  // Graph building dominates a build; a quick run builds once and times the searches of that one
  // build in every repetition.
  const int builds = opts.quick ? 1 : opts.reps;
  std::vector<double> train_t, fill_t, train_p, train_p1, fill_p, train_ratio, fill_ratio;
  std::unique_ptr<trelm::IvfIndex> ours;
  std::unique_ptr<faiss::IndexFlatIP> coarse;
  std::unique_ptr<faiss::IndexIVFFlat> peer;
  int faiss_niter = 0;
  std::vector<int> iterations;
  for (int b = 0; b < builds; ++b) {
    auto build_ours = [&] {
      ours = std::make_unique<trelm::IvfIndex>(config);
      std::mt19937_64 rng(1000 + b);
      double seconds = 0;
      iterations.push_back(iterations_of([&] { seconds = seconds_of([&] { ours->train(sample, rng); }); }));
      train_t.push_back(seconds);
      QuietStdout quiet;
      fill_t.push_back(seconds_of([&] { ours->populate(*store, store->count()); }));
    };
    auto build_peer = [&] {
      peer.reset();
      coarse = std::make_unique<faiss::IndexFlatIP>(static_cast<idx_t>(d.dim));
      peer = std::make_unique<faiss::IndexIVFFlat>(coarse.get(), d.dim, nlist, faiss::METRIC_INNER_PRODUCT);
      peer->cp.seed = 1000 + b;
      faiss_niter = peer->cp.niter;
      train_p.push_back(seconds_of([&] { peer->train(static_cast<idx_t>(sample_n), unit_base.data()); }));
      fill_p.push_back(seconds_of([&] { peer->add(static_cast<idx_t>(d.n()), unit_base.data()); }));
      // The same training on one OpenMP thread: on a busy host the team's barriers can cost FAISS
      // more than its threads gain, and the ratio takes the faster of the two.
      faiss::IndexFlatIP coarse1(static_cast<idx_t>(d.dim));
      faiss::IndexIVFFlat single(&coarse1, d.dim, nlist, faiss::METRIC_INNER_PRODUCT);
      single.cp.seed = 1000 + b;
      OmpThreads one(1);
      train_p1.push_back(seconds_of([&] { single.train(static_cast<idx_t>(sample_n), unit_base.data()); }));
    };
    ours.reset();
    in_turn(b % 2 == 0, build_ours, build_peer);
    train_ratio.push_back(train_t.back() / std::min(train_p.back(), train_p1.back()));
    fill_ratio.push_back(fill_t.back() / fill_p.back());
  }
  emit.metric(d, kSection, kTrelm, "train seconds", train_t, "s");
  emit.metric(d, kSection, kTrelm, "populate seconds", fill_t, "s");
  emit.metric(d, kSection, kPeer, "train seconds", train_p, "s");
  emit.metric(d, kSection, kPeer, "train seconds, 1 OpenMP thread", train_p1, "s");
  emit.metric(d, kSection, kPeer, "populate seconds", fill_p, "s");
  emit.ratio(d, kSection, kTrelm + " / " + kPeer + " train time", train_ratio, "lower");
  emit.ratio(d, kSection, kTrelm + " / " + kPeer + " populate time", fill_ratio, "lower");

  uint64_t smallest = UINT64_MAX, largest = 0;
  for (uint64_t p = 0; p < ours->partition_count(); ++p) {
    smallest = std::min(smallest, ours->partition(p).size());
    largest = std::max(largest, ours->partition(p).size());
  }
  if (auto saved = ours->save(dir.path()); !saved) throw std::runtime_error("IVF save: " + saved.error().full());
  ours.reset();

  tbb::task_arena one_thread(1);
  const double timed_seconds = opts.quick ? kQuickTimedSeconds : kTimedSeconds;
  const double min_seconds = opts.quick ? kQuickMinSeconds : kMinSeconds;
  const size_t least_per_thread = opts.quick ? kQuickLeastPerThread : kLeastPerThread;
  size_t fewest_many = q, fewest_one = q;
  for (uint64_t nprobe : probes) {
    const trelm::IvfIndex index = with_nprobe(dir.path(), d.dim, nprobe);
    peer->nprobe = nprobe;
    Results res_ours(q), res_peer(q);
    auto q_ours = [&](size_t i) {
      auto hits = index.search(d.query_span(i), kK, &*store);
      if (!hits) throw std::runtime_error("IVF search: " + hits.error().full());
      res_ours[i].clear();
      for (const auto& h : *hits) res_ours[i].push_back(static_cast<int64_t>(h.index));
    };
    auto q_peer = [&](size_t i) {
      OmpThreads one(1);
      float dist[kK];
      idx_t labels[kK];
      peer->search(1, unit_queries.data() + i * d.dim, kK, dist, labels);
      res_peer[i].assign(labels, labels + kK);
    };
    // A first pass over every query warms both, gives the results recall is computed from (the
    // same index and query always give the same answer) and tells how many queries the timing can
    // afford; so do a few queries on one thread for the single-thread timing.
    const double first_ours = queries_per_second(q, opts.threads, q_ours, 0.0);
    const double first_peer = queries_per_second(q, opts.threads, q_peer, 0.0);
    const double recall_ours = recall_at_k(d, gt, res_ours), recall_peer = recall_at_k(d, gt, res_peer);
    const size_t warm = std::min<size_t>(q, 5);
    const double ours_one = one_thread.execute([&] {
      return seconds_of([&] {
        for (size_t i = 0; i < warm; ++i) q_ours(i);
      });
    });
    const double peer_one = seconds_of([&] {
      for (size_t i = 0; i < warm; ++i) q_peer(i);
    });
    const size_t least_many = std::min(q, least_per_thread * opts.threads), least_one = std::min(q, least_per_thread);
    const size_t timed_many = std::clamp(size_t(timed_seconds * std::min(first_ours, first_peer)), least_many, q);
    const size_t timed_one =
        std::clamp(size_t(timed_seconds * double(warm) / std::max(ours_one, peer_one)), least_one, q);
    fewest_many = std::min(fewest_many, timed_many);
    fewest_one = std::min(fewest_one, timed_one);

    std::vector<double> many_t, many_p, one_t, one_p, many_ratio, one_ratio;
    for (int rep = 0; rep < opts.reps; ++rep) {
      auto time_ours = [&] {
        many_t.push_back(queries_per_second(timed_many, opts.threads, q_ours, min_seconds));
        one_t.push_back(one_thread.execute([&] { return queries_per_second(timed_one, 1, q_ours, min_seconds); }));
      };
      auto time_peer = [&] {
        many_p.push_back(queries_per_second(timed_many, opts.threads, q_peer, min_seconds));
        one_p.push_back(queries_per_second(timed_one, 1, q_peer, min_seconds));
      };
      in_turn(rep % 2 == 0, time_ours, time_peer);
      many_ratio.push_back(many_t.back() / many_p.back());
      one_ratio.push_back(one_t.back() / one_p.back());
    }
    const nlohmann::json timed_fields = {{"queries_timed", timed_many}, {"queries_timed_1thread", timed_one}};
    nlohmann::json extra_ours = timed_fields, extra_peer = timed_fields;
    extra_ours.update({{"qps_1thread", median(one_t)}, {"qps_1thread_runs", one_t}});
    extra_peer.update({{"qps_1thread", median(one_p)}, {"qps_1thread_runs", one_p}});
    emit.curve(d, kSection, kTrelm, "nprobe", double(nprobe), recall_ours, many_t, extra_ours);
    emit.curve(d, kSection, kPeer, "nprobe", double(nprobe), recall_peer, many_p, extra_peer);
    emit.ratio(d, kSection, kTrelm + " / " + kPeer + " QPS at nprobe " + std::to_string(nprobe), many_ratio,
               "higher");
    emit.ratio(d, kSection, kTrelm + " / " + kPeer + " 1-thread QPS at nprobe " + std::to_string(nprobe), one_ratio,
               "higher");
  }

  std::string ran;
  for (size_t i = 0; i < iterations.size(); ++i) ran += (i ? ", " : "") + std::to_string(iterations[i]);
  char tolerance[32];
  std::snprintf(tolerance, sizeof tolerance, "%g", double(config.tolerance));
  const auto& h = config.hnsw_config;
  std::string setup = "nlist = " + std::to_string(nlist) +
                      " for both: trelm's default (it does not scale nlist with the data set size). Both train on "
                      "the first " + std::to_string(sample_n) +
                      " rows (trelm's training sample; FAISS on their unit-length copies), trelm with at most " +
                      std::to_string(config.max_iterations) + " k-means iterations as configure_ivf sets it ";
  setup += "(it stops once the centroids move less than " + std::string(tolerance) + "; it ran " + ran +
           "), FAISS with its " + std::to_string(faiss_niter) +
           ". FAISS's training is also timed on one OpenMP thread, and the train-time ratio takes the faster of its "
           "two. trelm's partitions are HNSW graphs (M " + std::to_string(h.m_max) + ", ef_construction " +
           std::to_string(h.ef_construction) + ", ef_search " + std::to_string(h.ef_search) + ") of " +
           std::to_string(smallest) + " to " + std::to_string(largest) +
           " records; FAISS's are flat lists scanned in full.";
  emit.note(d, kSection, setup);
  emit.note(d, kSection,
            "QPS: " + std::to_string(opts.threads) +
                " caller threads each issuing single queries; trelm searches a query's partitions on its own pool "
                "(capped at the same count), FAISS scans them on the caller's thread. qps_1thread: one caller "
                "thread, trelm confined to a one-thread arena. Throughput is timed on the leading queries (at least " +
                std::to_string(fewest_many) + " with " + std::to_string(opts.threads) + " threads, " +
                std::to_string(fewest_one) + " on one; see queries_timed); recall covers all " + std::to_string(q) +
                ".");
  if (builds < opts.reps)
    emit.note(d, kSection, "Quick run: built once; the searches of that build are timed in every repetition.");
}

}  // namespace bench
