// Product quantization side by side with FAISS IndexPQ on the same clustered data (fixed seed):
// codebook training for d = 1536 (m = 192, 256 centroids) on 10,000 vectors, single-query and
// batch scan throughput over 100,000 codes, and recall@10 of both against exact cosine search.
// FAISS comes from Debian's libfaiss-dev: a generic x86-64 build (no AVX2/AVX-512 kernels),
// running on OpenMP with OpenBLAS; our code is built with -march=native.
// Run with --benchmark_enable_random_interleaving=true on a busy machine.
#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexPQ.h>
#include <fcntl.h>
#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include "storage/pq/product_quantized_storage.hpp"
#include "utils/quantization/product_quantizer.hpp"

namespace {

using namespace trelm;

constexpr int THREADS = 8;
constexpr uint64_t DIM = 1536;
constexpr uint64_t TRAIN = 10000;
constexpr uint64_t BASE = 100000;
constexpr uint64_t QUERIES = 200;
constexpr uint64_t CLUSTERS = 200;
constexpr uint64_t LATENT = 48;
constexpr uint64_t K = 10;

// Unit vectors with the low intrinsic dimension of real embeddings: a LATENT-dimensional point
// near one of CLUSTERS centres, lifted to DIM by a fixed random map, plus a little noise.
struct Generator {
  std::vector<float> centres;  // CLUSTERS x LATENT
  std::vector<float> lift;     // DIM x LATENT
};

std::vector<float> clustered(uint64_t n, uint64_t seed, const Generator& gen) {
  std::vector<float> out(n * DIM);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 256), [&](const tbb::blocked_range<uint64_t>& r) {
    std::mt19937_64 rng(seed * 1000003 + r.begin());
    std::normal_distribution<float> g;
    std::uniform_int_distribution<uint64_t> pick(0, CLUSTERS - 1);
    float z[LATENT];
    for (uint64_t i = r.begin(); i < r.end(); ++i) {
      const float* c = gen.centres.data() + pick(rng) * LATENT;
      for (uint64_t l = 0; l < LATENT; ++l) z[l] = c[l] + 0.5f * g(rng);
      float* v = out.data() + i * DIM;
      double sq = 0;
      for (uint64_t j = 0; j < DIM; ++j) {
        const float* a = gen.lift.data() + j * LATENT;
        float x = 0.05f * g(rng);
        for (uint64_t l = 0; l < LATENT; ++l) x += a[l] * z[l];
        v[j] = x;
        sq += static_cast<double>(x) * x;
      }
      const float inv = static_cast<float>(1.0 / std::sqrt(sq));
      for (uint64_t j = 0; j < DIM; ++j) v[j] *= inv;
    }
  });
  return out;
}

FloatRows rows_of(const std::vector<float>& flat) {
  FloatRows r;
  r.reserve(flat.size() / DIM, flat.size());
  for (uint64_t i = 0; i < flat.size() / DIM; ++i) r.add_row(std::span(flat).subspan(i * DIM, DIM));
  return r;
}

// Training prints ~200 progress lines; keep them out of the benchmark's report.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct Data {
  std::vector<float> train, base, queries;
  FloatRows train_rows;
};

Data& data() {
  static std::unique_ptr<Data> d;
  if (d) return *d;
  d = std::make_unique<Data>();
  std::mt19937_64 rng(2024);
  std::normal_distribution<float> g;
  Generator gen;
  gen.centres.resize(CLUSTERS * LATENT);
  for (auto& x : gen.centres) x = g(rng);
  gen.lift.resize(DIM * LATENT);
  for (auto& x : gen.lift) x = g(rng) / std::sqrt(static_cast<float>(LATENT));
  d->train = clustered(TRAIN, 1, gen);
  d->base = clustered(BASE, 2, gen);
  d->queries = clustered(QUERIES, 3, gen);
  d->train_rows = rows_of(d->train);
  return *d;
}

struct Fixture {
  const std::vector<float>& base = data().base;
  const std::vector<float>& queries = data().queries;
  std::vector<std::vector<int64_t>> truth;  // exact cosine top 10 per query
  std::filesystem::path dir;
  std::optional<ProductQuantizedStorage> store;
  std::unique_ptr<faiss::IndexPQ> faiss_pq;
  double recall_trelm = 0, recall_faiss = 0;
};

double recall(const std::vector<std::vector<int64_t>>& truth, const std::vector<std::vector<int64_t>>& got) {
  double hits = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    const std::set<int64_t> t(truth[q].begin(), truth[q].end());
    for (int64_t i : got[q]) hits += t.count(i);
  }
  return hits / static_cast<double>(truth.size() * K);
}

Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  f = std::make_unique<Fixture>();
  faiss::IndexFlatIP exact(DIM);
  exact.add(BASE, f->base.data());
  std::vector<float> dist(QUERIES * K);
  std::vector<int64_t> ids(QUERIES * K);
  exact.search(QUERIES, f->queries.data(), K, dist.data(), ids.data());
  for (uint64_t q = 0; q < QUERIES; ++q) f->truth.emplace_back(ids.begin() + q * K, ids.begin() + (q + 1) * K);

  f->dir = std::filesystem::temp_directory_path() / ("trelm-bench-pq-" + std::to_string(::getpid()));
  std::filesystem::remove_all(f->dir);
  std::filesystem::create_directories(f->dir);
  {
    QuietStdout quiet;
    auto s = ProductQuantizedStorage::create(f->dir, data().train_rows, 7);
    if (!s) std::abort();
    f->store.emplace(std::move(*s));
  }
  if (!f->store->add_batch(rows_of(f->base)) || !f->store->flush()) std::abort();

  f->faiss_pq = std::make_unique<faiss::IndexPQ>(DIM, 192, 8);
  omp_set_num_threads(1);  // its fastest setting for training, see BM_TrainFaiss
  f->faiss_pq->train(TRAIN, data().train.data());
  omp_set_num_threads(THREADS);
  f->faiss_pq->add(BASE, f->base.data());

  std::vector<std::vector<int64_t>> ours(QUERIES), theirs(QUERIES);
  for (uint64_t q = 0; q < QUERIES; ++q) {
    for (const auto& h : f->store->search(std::span(f->queries).subspan(q * DIM, DIM), K))
      ours[q].push_back(static_cast<int64_t>(h.index));
  }
  f->faiss_pq->search(QUERIES, f->queries.data(), K, dist.data(), ids.data());
  for (uint64_t q = 0; q < QUERIES; ++q) theirs[q].assign(ids.begin() + q * K, ids.begin() + (q + 1) * K);
  f->recall_trelm = recall(f->truth, ours);
  f->recall_faiss = recall(f->truth, theirs);
  return *f;
}

// Argument: worker threads.
void BM_TrainTrelm(benchmark::State& st) {
  auto& d = data();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    QuietStdout quiet;
    auto q = ProductQuantizer::train(d.train_rows);
    benchmark::DoNotOptimize(q);
  }
}

// Argument: OpenMP threads. FAISS trains its sub-quantizers one after another, each k-means
// parallel inside (BLAS for the distances), which can run slower on more threads.
void BM_TrainFaiss(benchmark::State& st) {
  auto& d = data();
  omp_set_num_threads(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    faiss::IndexPQ index(DIM, 192, 8);
    index.train(TRAIN, d.train.data());
    benchmark::DoNotOptimize(index.pq.centroids.data());
  }
  omp_set_num_threads(THREADS);
}

void BM_AddTrelm(benchmark::State& st) {
  auto& f = fixture();
  const FloatRows rows = rows_of(f.base);
  std::vector<uint8_t> codes(BASE * 192);
  for (auto _ : st) {
    const auto& q = f.store->quantizer();
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, BASE, 8), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i < r.end(); ++i) q.encode_into(rows.row(i).data(), codes.data() + i * 192);
    });
    benchmark::DoNotOptimize(codes.data());
  }
  st.counters["vectors/s"] = benchmark::Counter(static_cast<double>(BASE) * st.iterations(), benchmark::Counter::kIsRate);
}

void BM_AddFaiss(benchmark::State& st) {
  auto& f = fixture();
  std::vector<uint8_t> codes(BASE * 192);
  for (auto _ : st) {
    f.faiss_pq->pq.compute_codes(f.base.data(), codes.data(), BASE);
    benchmark::DoNotOptimize(codes.data());
  }
  st.counters["vectors/s"] = benchmark::Counter(static_cast<double>(BASE) * st.iterations(), benchmark::Counter::kIsRate);
}

// Argument: worker threads for the one query's chunked scan. FAISS scans a single query on one
// thread whatever its thread count.
void BM_SearchTrelm(benchmark::State& st) {
  auto& f = fixture();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(st.range(0)));
  uint64_t q = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(f.store->search(std::span(f.queries).subspan(q * DIM, DIM), K));
    q = (q + 1) % QUERIES;
  }
  st.counters["QPS"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["recall@10"] = f.recall_trelm;
}

void BM_SearchFaiss(benchmark::State& st) {
  auto& f = fixture();
  uint64_t q = 0;
  float dist[K];
  int64_t ids[K];
  for (auto _ : st) {
    f.faiss_pq->search(1, f.queries.data() + q * DIM, K, dist, ids);
    benchmark::DoNotOptimize(ids);
    q = (q + 1) % QUERIES;
  }
  st.counters["QPS"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["recall@10"] = f.recall_faiss;
}

// Many queries at once: ours runs one pool task per query (each scan nested on the same pool),
// FAISS one OpenMP thread per query.
void BM_SearchBatchTrelm(benchmark::State& st) {
  auto& f = fixture();
  std::vector<std::vector<SearchHit>> out(QUERIES);
  for (auto _ : st) {
    tbb::parallel_for(uint64_t{0}, QUERIES, [&](uint64_t q) {
      out[q] = f.store->search(std::span(f.queries).subspan(q * DIM, DIM), K);
    });
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["QPS"] = benchmark::Counter(static_cast<double>(st.iterations() * QUERIES), benchmark::Counter::kIsRate);
}

void BM_SearchBatchFaiss(benchmark::State& st) {
  auto& f = fixture();
  std::vector<float> dist(QUERIES * K);
  std::vector<int64_t> ids(QUERIES * K);
  for (auto _ : st) {
    f.faiss_pq->search(QUERIES, f.queries.data(), K, dist.data(), ids.data());
    benchmark::DoNotOptimize(ids.data());
  }
  st.counters["QPS"] = benchmark::Counter(static_cast<double>(st.iterations() * QUERIES), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TrainTrelm)->Arg(THREADS)->Arg(1)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrainFaiss)->Arg(1)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Minutes per run on a busy machine (OpenMP threads of the many small k-means waiting on each
// other), so once.
BENCHMARK(BM_TrainFaiss)->Arg(THREADS)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddTrelm)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddFaiss)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTrelm)->Arg(THREADS)->Arg(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchFaiss)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchBatchTrelm)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchBatchFaiss)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  omp_set_num_threads(THREADS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(fixture().dir);
  return 0;
}
