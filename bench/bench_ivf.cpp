// IVF index against FAISS IndexIVFFlat on the same data in one run: k-means training on the same
// 10,000 leading vectors with nlist 100 (both at most 10 iterations), population, and search QPS
// at nprobe 1 and 10 (8 threads issuing single queries, and 1 thread) with tie-aware recall@10
// against the exact scan. FAISS gets unit vectors and inner product (cosine ranking, its fastest
// form); trelm reads the raw vectors from its store and ranks by its half cosine distance.
//
// Debian's FAISS is a generic x86-64 build: its list scans run on SSE2, while trelm is compiled for
// this CPU. Its k-means uses OpenBLAS (OpenMP build) for the distance products.
//
// Usage: bench_ivf [repetitions=3] [dataset filter] [unit]. Medians over the repetitions; contenders
// alternate within each repetition so that load on a shared machine hits both alike. With "unit",
// trelm trains on unit-length copies of its sample instead of the records as stored: not what the
// database does, but it shows how much of the recall gap comes from k-means on unnormalised rows.
#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <fcntl.h>
#include <omp.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/ivf/ivf_index.hpp"
#include "storage/flat/vector_storage.hpp"
#include "utils/distance/distance.hpp"

namespace {

using namespace trelm;
using Clock = std::chrono::steady_clock;

constexpr size_t kThreads = 8;
constexpr uint64_t kNlist = 100, kK = 10, kSample = 10000;
// 1 and 10 are the comparison asked for; the others trace both recall curves, so that QPS can also
// be compared at equal recall.
const uint64_t kProbes[] = {1, 2, 5, 10, 20};

struct DataSet {
  std::string name;
  size_t dim = 0;
  std::vector<float> base;     // n x dim
  std::vector<float> queries;  // q x dim
  size_t n() const { return base.size() / dim; }
  size_t q() const { return queries.size() / dim; }
};

// Points around `clusters` random centres, in random cluster order.
DataSet clustered(std::string name, size_t n, size_t dim, size_t clusters, size_t queries, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> centres(clusters * dim);
  for (auto& x : centres) x = g(rng);
  DataSet d{std::move(name), dim, {}, {}};
  auto draw = [&](std::vector<float>& out, size_t count) {
    out.resize(count * dim);
    for (size_t i = 0; i < count; ++i) {
      const float* c = &centres[(rng() % clusters) * dim];
      for (size_t j = 0; j < dim; ++j) out[i * dim + j] = c[j] + g(rng);
    }
  };
  draw(d.base, n);
  draw(d.queries, queries);
  return d;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

float half_cosine(const float* a, const float* b, size_t n) {
  const float d = static_cast<float>(cosine_distance_f32(a, b, n));
  return (d * 0.5f - 1.0f) + 1.0f;
}

// Exact 10th distance per query: a returned id counts when it is at least that near.
std::vector<float> exact_thresholds(const DataSet& d, const VectorStorage& store) {
  std::vector<float> t(d.q());
  for (size_t i = 0; i < d.q(); ++i) {
    float worst = 0.0f;
    for (const auto& h : store.search({&d.queries[i * d.dim], d.dim}, kK))
      worst = std::max(worst, half_cosine(&d.queries[i * d.dim], store.get_ptr(h.index), d.dim));
    t[i] = worst;
  }
  return t;
}

double recall(const DataSet& d, const VectorStorage& store, const std::vector<float>& thresholds,
              const std::vector<std::vector<int64_t>>& results) {
  size_t good = 0;
  for (size_t i = 0; i < d.q(); ++i)
    for (int64_t id : results[i])
      good += id >= 0 && half_cosine(&d.queries[i * d.dim], store.get_ptr(uint64_t(id)), d.dim) <= thresholds[i];
  return double(good) / double(d.q() * kK);
}

// Recall if every probed partition were scanned exhaustively: what the partitioning allows, so that
// the loss of the graph searches inside the partitions shows apart from it.
double partition_bound(const DataSet& d, const VectorStorage& store, const std::vector<float>& thresholds,
                       const IvfIndex& index, uint64_t nprobe) {
  const uint64_t nlist = index.partition_count();
  std::vector<std::vector<uint64_t>> members(nlist);
  for (uint64_t i = 0; i < d.n(); ++i)
    if (auto p = index.partition_of(i)) members[*p].push_back(i);
  std::vector<std::vector<int64_t>> res(d.q());
  for (size_t qi = 0; qi < d.q(); ++qi) {
    const float* q = &d.queries[qi * d.dim];
    std::vector<std::pair<float, uint64_t>> rank, cand;
    for (uint64_t c = 0; c < nlist; ++c) rank.push_back({half_cosine(q, &index.centroids()[c * d.dim], d.dim), c});
    std::sort(rank.begin(), rank.end());
    for (uint64_t p = 0; p < std::min(nprobe, nlist); ++p)
      for (uint64_t id : members[rank[p].second]) cand.push_back({half_cosine(q, store.get_ptr(id), d.dim), id});
    std::sort(cand.begin(), cand.end());
    for (size_t j = 0; j < std::min<size_t>(kK, cand.size()); ++j) res[qi].push_back(int64_t(cand[j].second));
  }
  return recall(d, store, thresholds, res);
}

// Runs fn(i) for every query on `threads` threads pulling indexes from one counter; returns QPS.
double run_queries(size_t q, size_t threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < q;) fn(i);
    });
  for (auto& th : pool) th.join();
  return double(q) / seconds_since(t0);
}

// Training prints its progress; keep it out of the tables and count its iterations.
template <class F>
uint64_t iterations_of(F&& f) {
  std::fflush(stdout);
  FILE* log = std::tmpfile();
  const int saved = ::dup(1);
  ::dup2(::fileno(log), 1);
  f();
  ::dup2(saved, 1);
  ::close(saved);
  std::rewind(log);
  uint64_t n = 0;
  char line[256];
  while (std::fgets(line, sizeof line, log))
    if (std::strstr(line, "-> Iteration")) ++n;
  std::fclose(log);
  return n;
}

// The same index with another nprobe, read back from its files.
IvfIndex with_nprobe(const std::filesystem::path& dir, uint64_t dim, uint64_t nprobe, uint64_t ef_search = 50) {
  auto config = IvfConfig::from_json([&] {
    std::ifstream in(dir / "ivf" / "config.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  config->nprobe = nprobe;
  config->hnsw_config.ef_search = ef_search;
  std::ofstream(dir / "ivf" / "config.json", std::ios::trunc) << config->to_json();
  return std::move(*IvfIndex::load(dir, dim));
}

FloatRows unit_rows(const FloatRows& rows) {
  FloatRows out;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<float> v(rows.row(i).begin(), rows.row(i).end());
    double s = 0;
    for (float x : v) s += double(x) * x;
    for (float& x : v) x = s > 0 ? float(x / std::sqrt(s)) : 0.0f;
    out.add_row(v);
  }
  return out;
}

void run(const DataSet& d, int reps, bool unit_sample) {
  std::printf("\n== %s: %zu vectors, %zu queries, nlist %llu, k %llu, %zu threads\n", d.name.c_str(), d.n(), d.q(),
              (unsigned long long)kNlist, (unsigned long long)kK, kThreads);
  const auto dir = std::filesystem::temp_directory_path() / ("trelm-bench-ivf-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = VectorStorage::open(dir, d.dim);
  if (!opened) {
    std::printf("store: %s\n", opened.error().full().c_str());
    return;
  }
  VectorStorage store = std::move(*opened);
  for (size_t b = 0; b < d.n(); b += 10000) {
    FloatRows rows;
    for (size_t i = b; i < std::min(d.n(), b + 10000); ++i) rows.add_row({&d.base[i * d.dim], d.dim});
    (void)store.add_batch(rows);
  }
  (void)store.flush();
  const auto thresholds = exact_thresholds(d, store);
  const FloatRows sample = unit_sample ? unit_rows(ivf_training_sample(store)) : ivf_training_sample(store);
  if (unit_sample) std::printf("(trelm trains on unit-length copies of its sample)\n");

  std::vector<float> unit_base = d.base, unit_queries = d.queries;
  for (auto* v : {&unit_base, &unit_queries})
    for (size_t i = 0; i < v->size() / d.dim; ++i) {
      float* p = &(*v)[i * d.dim];
      double s = 0;
      for (size_t j = 0; j < d.dim; ++j) s += double(p[j]) * p[j];
      const float inv = s > 0 ? float(1.0 / std::sqrt(s)) : 0.0f;
      for (size_t j = 0; j < d.dim; ++j) p[j] *= inv;
    }

  tbb::task_arena arena(static_cast<int>(kThreads));
  omp_set_num_threads(static_cast<int>(kThreads));
  std::vector<double> train_ours, train_peer, train_peer1, fill_ours, fill_peer;
  std::unique_ptr<IvfIndex> ours;
  std::unique_ptr<faiss::IndexFlatIP> coarse;
  std::unique_ptr<faiss::IndexIVFFlat> peer;
  uint64_t iterations = 0;
  for (int r = 0; r < reps; ++r) {
    auto build_trelm = [&] {
      ours.reset();
      auto index = std::make_unique<IvfIndex>(IvfConfig::configured(kNlist, 1));
      std::mt19937_64 rng(100 + r);
      auto t0 = Clock::now();
      iterations = iterations_of([&] { arena.execute([&] { index->train(sample, rng); }); });
      train_ours.push_back(seconds_since(t0));
      t0 = Clock::now();
      arena.execute([&] { index->populate(store, store.count()); });
      fill_ours.push_back(seconds_since(t0));
      ours = std::move(index);
    };
    auto build_faiss = [&] {
      peer.reset();
      coarse = std::make_unique<faiss::IndexFlatIP>(d.dim);
      peer = std::make_unique<faiss::IndexIVFFlat>(coarse.get(), d.dim, kNlist, faiss::METRIC_INNER_PRODUCT);
      peer->cp.seed = 100 + r;
      auto t0 = Clock::now();
      peer->train(kSample, unit_base.data());
      train_peer.push_back(seconds_since(t0));
      // The same training on one OpenMP thread, for scale: BLAS threads suffer most on a busy host.
      faiss::IndexFlatIP coarse1(d.dim);
      faiss::IndexIVFFlat single(&coarse1, d.dim, kNlist, faiss::METRIC_INNER_PRODUCT);
      single.cp.seed = 100 + r;
      omp_set_num_threads(1);
      t0 = Clock::now();
      single.train(kSample, unit_base.data());
      train_peer1.push_back(seconds_since(t0));
      omp_set_num_threads(static_cast<int>(kThreads));
      t0 = Clock::now();
      peer->add(static_cast<faiss::Index::idx_t>(d.n()), unit_base.data());
      fill_peer.push_back(seconds_since(t0));
    };
    if (r % 2 == 0) {
      build_trelm();
      build_faiss();
    } else {
      build_faiss();
      build_trelm();
    }
  }
  auto runs = [](const std::vector<double>& v) {
    std::string s;
    for (double t : v) s += " " + std::to_string(t).substr(0, 6);
    return s;
  };
  std::printf("train %llu x %zu, nlist %llu, <= 10 iterations (s, median of %d): trelm %.4f (%llu iterations)  "
              "FAISS %.4f (1 OpenMP thread: %.4f)  ratio %.3f   [trelm:%s; FAISS:%s]\n",
              (unsigned long long)kSample, d.dim, (unsigned long long)kNlist, reps, median(train_ours),
              (unsigned long long)iterations, median(train_peer), median(train_peer1),
              median(train_ours) / median(train_peer), runs(train_ours).c_str(), runs(train_peer).c_str());
  std::printf("populate %zu (s): trelm %.3f (one HNSW graph per partition)  FAISS add %.3f (lists)   [trelm:%s; FAISS:%s]\n",
              d.n(), median(fill_ours), median(fill_peer), runs(fill_ours).c_str(), runs(fill_peer).c_str());
  uint64_t smallest = UINT64_MAX, largest = 0;
  for (uint64_t p = 0; p < ours->partition_count(); ++p) {
    smallest = std::min(smallest, ours->partition(p).size());
    largest = std::max(largest, ours->partition(p).size());
  }
  std::printf("trelm partition sizes: %llu .. %llu\n", (unsigned long long)smallest, (unsigned long long)largest);
  (void)ours->save(dir);

  std::printf("%6s | %8s %8s %10s %10s | %8s %10s %10s %10s | %6s %6s\n", "nprobe", "bound", "recall", "QPS 8thr",
              "QPS 1thr", "recall", "QPS 8thr", "QPS 1thr", "batch 8thr", "x8thr", "x1thr");
  std::printf("%6s | %39s | %41s |\n", "", "trelm (bound: probed partitions scanned)", "FAISS IVFFlat (SSE2 build)");
  for (uint64_t nprobe : kProbes) {
    const IvfIndex index = with_nprobe(dir, d.dim, nprobe);
    peer->nprobe = nprobe;
    std::vector<std::vector<int64_t>> res_ours(d.q()), res_peer(d.q());
    auto q_ours = [&](size_t i) {
      const auto hits = index.search({&d.queries[i * d.dim], d.dim}, kK, &store);
      res_ours[i].clear();
      for (const auto& h : *hits) res_ours[i].push_back(int64_t(h.index));
    };
    auto q_peer = [&](size_t i) {
      omp_set_num_threads(1);
      std::vector<float> dist(kK);
      std::vector<faiss::Index::idx_t> ids(kK);
      peer->search(1, &unit_queries[i * d.dim], kK, dist.data(), ids.data());
      res_peer[i].assign(ids.begin(), ids.end());
    };
    struct {
      std::vector<double> qps8, qps1, batch;
    } a, b;
    run_queries(d.q(), kThreads, q_ours);  // warm both
    run_queries(d.q(), kThreads, q_peer);
    tbb::task_arena single(1);
    for (int r = 0; r < std::max(reps, 3); ++r) {
      a.qps8.push_back(run_queries(d.q(), kThreads, q_ours));
      b.qps8.push_back(run_queries(d.q(), kThreads, q_peer));
      a.qps1.push_back(run_queries(d.q(), 1, [&](size_t i) { single.execute([&] { q_ours(i); }); }));
      b.qps1.push_back(run_queries(d.q(), 1, q_peer));
      omp_set_num_threads(static_cast<int>(kThreads));
      std::vector<float> dist(d.q() * kK);
      std::vector<faiss::Index::idx_t> ids(d.q() * kK);
      const auto t0 = Clock::now();
      peer->search(static_cast<faiss::Index::idx_t>(d.q()), unit_queries.data(), kK, dist.data(), ids.data());
      b.batch.push_back(double(d.q()) / seconds_since(t0));
    }
    const double ra = recall(d, store, thresholds, res_ours), rb = recall(d, store, thresholds, res_peer);
    std::printf("%6llu | %8.4f %8.4f %10.0f %10.0f | %8.4f %10.0f %10.0f %10.0f | %6.2f %6.2f\n",
                (unsigned long long)nprobe, partition_bound(d, store, thresholds, index, nprobe), ra, median(a.qps8), median(a.qps1), rb, median(b.qps8), median(b.qps1), median(b.batch),
                median(a.qps8) / median(b.qps8), median(a.qps1) / median(b.qps1));
    std::printf("       | QPS runs trelm 8thr:%s  FAISS 8thr:%s\n", runs(a.qps8).c_str(), runs(b.qps8).c_str());
  }
  std::fflush(stdout);
  ours.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string filter = argc > 2 ? argv[2] : "";
  const bool unit_sample = argc > 3 && std::string(argv[3]) == "unit";
  const struct {
    const char* name;
    std::function<DataSet()> make;
  } sets[] = {
      {"clustered 100000x128", [] { return clustered("clustered 100000x128", 100000, 128, 1000, 1000, 42); }},
      {"clustered 20000x1536", [] { return clustered("clustered 20000x1536", 20000, 1536, 200, 1000, 43); }},
      {"clustered 100000x1536", [] { return clustered("clustered 100000x1536", 100000, 1536, 1000, 1000, 44); }},
  };
  for (const auto& s : sets) {
    if (!filter.empty() && std::string(s.name).find(filter) == std::string::npos) continue;
    run(s.make(), reps, unit_sample);
  }
  benchmark::DoNotOptimize(reps);
  return 0;
}
