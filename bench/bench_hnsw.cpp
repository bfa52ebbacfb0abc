// HNSW graph against hnswlib on the same data in one run: build time with 8 threads, search QPS
// (8 threads and 1 thread) with tie-aware recall@10 at ef_search 50/100/200, and graph memory per
// vector. Both libraries are compiled here with the same flags. hnswlib gets unit vectors and its
// inner-product space (cosine ranking, its fastest form); trelm reads the raw vectors from its
// store and uses its own half cosine distance.
//
// Data: clustered synthetic 100,000 x 128 and 20,000 x 1536 (fixed seeds), and Fashion-MNIST
// (60,000 x 784 training images, the first 1,000 test images as queries) when
// /usr/share/datasets/fashion-mnist is installed.
//
// Usage: bench_hnsw [repetitions=3] [dataset filter]. Medians over the repetitions; contenders
// alternate within each repetition so that load on a shared machine hits both alike.
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>
#include <malloc.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/hnsw/hnsw_index.hpp"
#include "storage/flat/vector_storage.hpp"
#include "utils/distance/distance.hpp"

namespace {

using namespace trelm;
using Clock = std::chrono::steady_clock;

// Eight threads serve both the builds and the multi-threaded query runs; M and ef_construction go
// to both libraries alike, and k is the recall depth.
constexpr size_t kThreads = 8;
constexpr uint64_t kM = 16, kEfConstruction = 200, kK = 10;
const uint64_t kEfs[] = {50, 100, 200};

// Holds base and query vectors as flat row-major arrays; n() and q() divide by dim, so dim must be
// set and nonzero before they are called.
struct DataSet {
  std::string name;
  size_t dim = 0;
  std::vector<float> base;     // n x dim
  std::vector<float> queries;  // q x dim
  size_t n() const { return base.size() / dim; }
  size_t q() const { return queries.size() / dim; }
};

// Draws cluster centres from a standard normal, then makes each point a randomly chosen centre
// plus unit normal noise. Queries come from the same generator after the base, so they change if n
// changes even with the same seed.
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

// Reads a gzip-compressed IDX image file through a gzip pipe. The 16-byte header holds big-endian
// words: a magic word, the image count, then rows and columns, so 28 x 28 images give dim 784. At
// most `limit` images are read. Pixels become floats 0..255 without scaling. A short header or
// body, a wrong magic word or an out-of-range size yields nullopt.
std::optional<std::vector<float>> read_idx_images(const std::string& path, size_t limit, size_t& dim) {
  FILE* p = ::popen(("gzip -dc " + path).c_str(), "r");
  if (!p) return std::nullopt;
  unsigned char h[16];
  std::optional<std::vector<float>> out;
  if (std::fread(h, 1, 16, p) == 16) {
    auto be = [&](int o) {
      return uint32_t{h[o]} << 24 | uint32_t{h[o + 1]} << 16 | uint32_t{h[o + 2]} << 8 | h[o + 3];
    };
    const size_t count = std::min<size_t>(be(4), limit);
    dim = size_t{be(8)} * be(12);
    if (be(0) == 0x803 && dim > 0 && dim <= 4096 && count <= 1000000) {
      std::vector<unsigned char> px(count * dim);
      if (std::fread(px.data(), 1, px.size(), p) == px.size()) out.emplace(px.begin(), px.end());
    }
  }
  ::pclose(p);
  return out;
}

// Both files must read and agree on dimension, or the data set counts as not installed.
std::optional<DataSet> fashion_mnist() {
  const std::string dir = "/usr/share/datasets/fashion-mnist/";
  size_t d1 = 0, d2 = 0;
  auto base = read_idx_images(dir + "train-images-idx3-ubyte.gz", 60000, d1);
  auto queries = read_idx_images(dir + "t10k-images-idx3-ubyte.gz", 1000, d2);
  if (!base || !queries || d1 != d2) return std::nullopt;
  return DataSet{"fashion-mnist 60000x784", d1, std::move(*base), std::move(*queries)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// With glibc's mallinfo2, this is bytes in allocated chunks plus bytes in mmapped blocks.
// Differences around a build give that build's heap growth, plus anything else the process
// allocated meanwhile.
size_t heap_in_use() {
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Half of cosine_distance_f32, passed through a subtraction and re-addition of 1 in float.
// Thresholds and recall both go through this one function, so their values are comparable.
float half_cosine(const float* a, const float* b, size_t n) {
  const float d = static_cast<float>(cosine_distance_f32(a, b, n));
  return (d * 0.5f - 1.0f) + 1.0f;
}

// Exact 10th distance per query: a returned id counts when it is at least that near, so exact
// ties (Fashion-MNIST has some) never count against either library.
std::vector<float> exact_thresholds(const DataSet& d, const VectorStorage& store) {
  std::vector<float> t(d.q());
  for (size_t i = 0; i < d.q(); ++i) {
    // Exact top k from the flat store's full scan. Each hit's distance is recomputed below with
    // half_cosine, not taken from the hit, so it matches what recall() computes.
    const auto hits = store.search({&d.queries[i * d.dim], d.dim}, kK);
    float worst = 0.0f;
    for (const auto& h : hits)
      worst = std::max(worst, half_cosine(&d.queries[i * d.dim], store.get_ptr(h.index), d.dim));
    t[i] = worst;
  }
  return t;
}

// Counts every returned id whose distance is within its query's threshold, divided by q x k. A
// query that returns 10 ids with 9 inside the threshold adds 9. Short result lists lower recall.
double recall(const DataSet& d, const VectorStorage& store, const std::vector<float>& thresholds,
              const std::vector<std::vector<uint64_t>>& results) {
  size_t good = 0;
  for (size_t i = 0; i < d.q(); ++i)
    for (uint64_t id : results[i])
      good += half_cosine(&d.queries[i * d.dim], store.get_ptr(id), d.dim) <= thresholds[i];
  return double(good) / double(d.q() * kK);
}

// Runs fn(i) for every query on `threads` threads pulling indexes from one counter, passing over
// the query set again until a quarter second has gone by; returns QPS.
double run_queries(size_t q, size_t threads, const std::function<void(size_t)>& fn) {
  size_t done = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  // Each pass resets the shared counter and starts fresh threads. `done` counts all passes, so a
  // 0.1 s pass repeats three times and yields 3q / about 0.3 s.
  do {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < q;) fn(i);
      });
    for (auto& th : pool) th.join();
    done += q;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (elapsed < 0.25);
  return double(done) / elapsed;
}

// The same graph with another ef_search (the field sits 13 bytes before the end of the file).
HnswIndex with_ef_search(const HnswIndex& g, uint64_t ef) {
  // Copies the graph through its serialised bytes, so the original graph keeps its own ef_search.
  auto bytes = g.to_bytes();
  std::memcpy(bytes.data() + bytes.size() - 13, &ef, 8);
  return std::move(*HnswIndex::from_bytes(bytes));
}

struct Row {
  std::vector<double> qps8, qps1;
  double recall = 0;
};

void run(const DataSet& d, int reps) {
  std::printf("\n== %s: %zu vectors, %zu queries, M=%llu, ef_construction=%llu, %zu build threads\n", d.name.c_str(),
              d.n(), d.q(), (unsigned long long)kM, (unsigned long long)kEfConstruction, kThreads);
  const auto dir = std::filesystem::temp_directory_path() / ("trelm-bench-hnsw-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = VectorStorage::open(dir, d.dim);
  if (!opened) {
    std::printf("store: %s\n", opened.error().full().c_str());
    return;
  }
  VectorStorage store = std::move(*opened);
  // Loads the store in batches of 10,000 rows; record i in the store is base row i, which recall
  // relies on.
  for (size_t b = 0; b < d.n(); b += 10000) {
    FloatRows rows;
    for (size_t i = b; i < std::min(d.n(), b + 10000); ++i) rows.add_row({&d.base[i * d.dim], d.dim});
    (void)store.add_batch(rows);
  }
  (void)store.flush();
  const auto thresholds = exact_thresholds(d, store);

  // hnswlib works on unit-length copies. A zero vector gets scale 0 and stays zero instead of
  // dividing by zero.
  std::vector<float> unit_base = d.base, unit_queries = d.queries;
  for (auto* v : {&unit_base, &unit_queries})
    for (size_t i = 0; i < v->size() / d.dim; ++i) {
      float* p = &(*v)[i * d.dim];
      double s = 0;
      for (size_t j = 0; j < d.dim; ++j) s += double(p[j]) * p[j];
      const float inv = s > 0 ? float(1.0 / std::sqrt(s)) : 0.0f;
      for (size_t j = 0; j < d.dim; ++j) p[j] *= inv;
    }
  hnswlib::InnerProductSpace space(d.dim);

  std::vector<double> build_ours, build_peer;
  size_t mem_ours = 0, mem_ours_heap = 0, mem_peer_heap = 0;
  std::unique_ptr<HnswIndex> ours;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> peer;
  tbb::task_arena arena(static_cast<int>(kThreads));
  for (int r = 0; r < reps; ++r) {
    // The previous graph is freed before the heap is sampled, so the delta covers only this build.
    // insert_missing runs inside the arena, which caps its TBB parallelism at kThreads.
    auto build_trelm = [&] {
      ours.reset();
      const size_t before = heap_in_use();
      const auto t0 = Clock::now();
      auto g = std::make_unique<HnswIndex>(HnswConfig::with_m(kM, kEfConstruction, 50));
      arena.execute([&] { g->insert_missing(store); });
      build_ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      mem_ours_heap = heap_in_use() - before;
      mem_ours = g->memory_bytes();
      ours = std::move(g);
    };
    auto build_hnswlib = [&] {
      peer.reset();
      const size_t before = heap_in_use();
      const auto t0 = Clock::now();
      // Capacity n, M, ef_construction and a per-repetition seed. Labels are record indexes, so
      // hnswlib's results can be scored against the store directly.
      auto h = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, d.n(), kM, kEfConstruction, 100 + r);
      std::atomic<size_t> next{0};
      std::vector<std::thread> pool;
      for (size_t t = 0; t < kThreads; ++t)
        pool.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < d.n();) h->addPoint(&unit_base[i * d.dim], i);
        });
      for (auto& th : pool) th.join();
      build_peer.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      mem_peer_heap = heap_in_use() - before;
      peer = std::move(h);
    };
    // Swapping the order on odd repetitions spreads machine load and cache warmth evenly over both
    // libraries.
    if (r % 2 == 0) {
      build_trelm();
      build_hnswlib();
    } else {
      build_hnswlib();
      build_trelm();
    }
  }
  const double vec_bytes = double(d.dim) * sizeof(float);
  std::printf("build (s, median of %d): trelm %.2f  hnswlib %.2f  ratio %.2f   [trelm runs:", reps, median(build_ours),
              median(build_peer), median(build_ours) / median(build_peer));
  for (double t : build_ours) std::printf(" %.2f", t);
  std::printf("; hnswlib runs:");
  for (double t : build_peer) std::printf(" %.2f", t);
  std::printf("]\n");
  // hnswlib keeps its own copy of every vector, so one vector's bytes are subtracted from its
  // per-vector heap delta. trelm's graph reads vectors from the store.
  std::printf("graph bytes/vector: trelm %.1f (heap delta %.1f)  hnswlib heap delta minus its vector copy %.1f "
              "(total %.1f)\n",
              double(mem_ours) / d.n(), double(mem_ours_heap) / d.n(), double(mem_peer_heap) / d.n() - vec_bytes,
              double(mem_peer_heap) / d.n());

  std::printf("%6s | %8s %10s %10s | %8s %10s %10s | %6s %6s\n", "ef", "recall", "QPS 8thr", "QPS 1thr", "recall",
              "QPS 8thr", "QPS 1thr", "x8thr", "x1thr");
  std::printf("%6s | %30s | %30s |\n", "", "trelm", "hnswlib");
  for (uint64_t ef : kEfs) {
    // Each ef gets its own graph copy for trelm, while hnswlib's single index is switched in
    // place.
    const HnswIndex g = with_ef_search(*ours, ef);
    peer->setEf(ef);
    std::vector<std::vector<uint64_t>> res_ours(d.q()), res_peer(d.q());
    // Threads write only their own result slot i, so the shared result vectors need no lock. Each
    // run overwrites them, and recall scores the last run.
    auto q_ours = [&](size_t i) {
      const auto hits = g.search({&d.queries[i * d.dim], d.dim}, kK, store);
      res_ours[i].clear();
      for (const auto& h : hits) res_ours[i].push_back(h.index);
    };
    auto q_peer = [&](size_t i) {
      // searchKnn returns a max-heap, so ids come out farthest first. Recall ignores order.
      auto pq = peer->searchKnn(&unit_queries[i * d.dim], kK);
      res_peer[i].clear();
      while (!pq.empty()) {
        res_peer[i].push_back(pq.top().second);
        pq.pop();
      }
    };
    Row a, b;
    // One untimed pass each before measuring, so neither side pays first-touch costs in the timed
    // runs.
    run_queries(d.q(), kThreads, q_ours);  // warm both
    run_queries(d.q(), kThreads, q_peer);
    // At least five timed repetitions per ef regardless of reps. Eight-thread and one-thread runs
    // interleave across the two libraries.
    for (int r = 0; r < std::max(reps, 5); ++r) {
      a.qps8.push_back(run_queries(d.q(), kThreads, q_ours));
      b.qps8.push_back(run_queries(d.q(), kThreads, q_peer));
      a.qps1.push_back(run_queries(d.q(), 1, q_ours));
      b.qps1.push_back(run_queries(d.q(), 1, q_peer));
    }
    a.recall = recall(d, store, thresholds, res_ours);
    b.recall = recall(d, store, thresholds, res_peer);
    std::printf("%6llu | %8.4f %10.0f %10.0f | %8.4f %10.0f %10.0f | %6.2f %6.2f\n", (unsigned long long)ef, a.recall,
                median(a.qps8), median(a.qps1), b.recall, median(b.qps8), median(b.qps1),
                median(a.qps8) / median(b.qps8), median(a.qps1) / median(b.qps1));
  }
  std::fflush(stdout);
  // The graph is dropped before the temporary store directory is removed.
  ours.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string filter = argc > 2 ? argv[2] : "";
  // Data sets are built lazily, so a filtered-out set is never generated. names[] must stay
  // index-aligned with sets for the filter and the messages.
  std::vector<std::function<std::optional<DataSet>()>> sets = {
      [] { return clustered("clustered 100000x128", 100000, 128, 100, 1000, 42); },
      [] { return clustered("clustered 20000x1536", 20000, 1536, 20, 1000, 43); },
      [] { return fashion_mnist(); },
  };
  const char* names[] = {"clustered 100000x128", "clustered 20000x1536", "fashion-mnist"};
  for (size_t i = 0; i < sets.size(); ++i) {
    // The filter is a plain substring match. For example, "1536" selects only the 20000x1536 set.
    if (!filter.empty() && std::string(names[i]).find(filter) == std::string::npos) continue;
    auto d = sets[i]();
    // Only the Fashion-MNIST factory can return nullopt; its files missing or unreadable both land
    // here.
    if (!d) {
      std::printf("\n== %s: not installed (apt-get install dataset-fashion-mnist)\n", names[i]);
      continue;
    }
    run(*d, reps);
  }
  benchmark::DoNotOptimize(reps);
  return 0;
}
