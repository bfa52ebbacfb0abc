/*
 * Builds the benchmark data sets, scores results against exact cosine search, and provides the
 * suite's timing, threading, stdout, scratch-directory and output helpers. The data sets are
 * synthetic clustered, wide-cloud or subspace-cluster sets, or Fashion-MNIST read from gzipped IDX
 * files. make_dataset and load_dataset produce a DataSet, and exact_ground_truth records each
 * query's top-k ids and k-th similarity. recall_at_k then counts a returned id as correct when its
 * cosine reaches that k-th value, so ties with the k-th neighbour count. Emitter appends one JSON
 * object per line to a results file and prints a matching summary line.
 */
#include "bench_common.hpp"

#include <fcntl.h>
#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
// Latent dimension of clustered(): each row starts as a 48-dimensional point and is lifted to dim,
// giving the data a low intrinsic dimension.
constexpr size_t kLatent = 48;

}  // namespace

namespace {

// Fills count rows of dim floats, each block of 256 rows from its own generator, so that the bytes
// do not depend on the thread count. fill(rng, begin, end, out) writes rows [begin, end).
template <class Fill>
std::vector<float> draw_rows(size_t count, size_t dim, uint64_t seed, uint64_t stream, const Fill& fill) {
  std::vector<float> out(count * dim);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 256), [&](const tbb::blocked_range<size_t>& r) {
    // Seeds each block from the seed, the stream and its first row: seed 42, stream 1 and the
    // block starting at row 512 give 42,000,126 + 7,919 + 512 = 42,008,557.
    std::mt19937_64 local(seed * 1000003 + stream * 7919 + r.begin());
    fill(local, r.begin(), r.end(), out.data());
  });
  return out;
}

}  // namespace

// The centres and the lift matrix are drawn from rng(seed) before any row, so the base (stream 1)
// and the queries (stream 2) share them. Rows are not normalized here.
DataSet clustered(std::string key, std::string title, size_t n, size_t dim, size_t clusters, size_t queries,
                  uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> centres(clusters * kLatent), lift(dim * kLatent);
  for (auto& x : centres) x = g(rng);
  const float scale = 1.0f / std::sqrt(static_cast<float>(kLatent));
  // Scaling by 1/sqrt(48) keeps each lifted component's variance near that of a single latent
  // coordinate.
  for (auto& x : lift) x = g(rng) * scale;

  auto fill = [&](std::mt19937_64& local, size_t begin, size_t end, float* out) {
    std::normal_distribution<float> noise;
    std::uniform_int_distribution<size_t> pick(0, clusters - 1);
    float z[kLatent];
    for (size_t i = begin; i < end; ++i) {
      const float* c = centres.data() + pick(local) * kLatent;
      // Each row is its centre plus noise of deviation 0.5 in latent space, then each output
      // component gets 0.05 of its own noise after the lift.
      for (size_t l = 0; l < kLatent; ++l) z[l] = c[l] + 0.5f * noise(local);
      float* v = out + i * dim;
      for (size_t j = 0; j < dim; ++j) {
        const float* a = lift.data() + j * kLatent;
        float x = 0.05f * noise(local);
        for (size_t l = 0; l < kLatent; ++l) x += a[l] * z[l];
        v[j] = x;
      }
    }
  };
  return DataSet{std::move(key), std::move(title), dim, draw_rows(n, dim, seed, 1, fill),
                 draw_rows(queries, dim, seed, 2, fill)};
}

// The centres come only from seed, so calls that share a seed and differ in stream draw around the
// same centres; spread scales the per-component noise.
std::vector<float> around_centres(size_t n, size_t dim, size_t centres, float spread, uint64_t seed, uint64_t stream) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> c(centres * dim);
  for (auto& x : c) x = g(rng);
  return draw_rows(n, dim, seed, stream, [&](std::mt19937_64& local, size_t begin, size_t end, float* out) {
    std::normal_distribution<float> noise;
    std::uniform_int_distribution<size_t> pick(0, centres - 1);
    for (size_t i = begin; i < end; ++i) {
      const float* centre = c.data() + pick(local) * dim;
      for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centre[j] + spread * noise(local);
    }
  });
}

DataSet spread_centres(std::string key, std::string title, size_t n, size_t dim, size_t centres, size_t queries,
                       uint64_t seed) {
  // The base and query streams use the same seed, so the queries fall around the base's centres.
  return DataSet{std::move(key), std::move(title), dim, around_centres(n, dim, centres, 0.3f, seed, 1),
                 around_centres(queries, dim, centres, 0.3f, seed, 2)};
}

DataSet subspace_clusters(std::string key, std::string title, size_t n, size_t dim, size_t clusters,
                          size_t queries, uint64_t seed) {
  // Each cluster is a 64-dimensional affine subspace of the space, and the throw happens because
  // 64 orthonormal directions need at least 64 dimensions.
  constexpr size_t kSpan = 64;
  constexpr float kMeanSpread = 0.3f, kNoise = 0.25f;
  if (dim < kSpan) throw std::invalid_argument("subspace_clusters needs at least 64 dimensions");
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  // Per cluster: its mean, then an orthonormal basis of its subspace (Gram-Schmidt in double),
  // stored by dimension so that a row is one pass of dot products.
  std::vector<float> means(clusters * dim), basis(clusters * dim * kSpan);
  for (size_t c = 0; c < clusters; ++c) {
    for (size_t j = 0; j < dim; ++j) means[c * dim + j] = static_cast<float>(kMeanSpread * g(rng));
    std::vector<std::vector<double>> u(kSpan, std::vector<double>(dim));
    for (size_t l = 0; l < kSpan; ++l) {
      for (auto& x : u[l]) x = g(rng);
      // Subtracts the projection on each earlier, already normalized vector, using the partly
      // reduced u[l] each time, which is the modified Gram-Schmidt order.
      for (size_t p = 0; p < l; ++p) {
        double dot = 0;
        for (size_t j = 0; j < dim; ++j) dot += u[l][j] * u[p][j];
        for (size_t j = 0; j < dim; ++j) u[l][j] -= dot * u[p][j];
      }
      double norm = 0;
      for (double x : u[l]) norm += x * x;
      norm = std::sqrt(norm);
      for (size_t j = 0; j < dim; ++j) {
        u[l][j] /= norm;
        // Index example: cluster 2, dim 128, component 5, direction 3 is stored at (2 x 128 + 5) x
        // 64 + 3 = 16,707, so component j's 64 weights lie together.
        basis[(c * dim + j) * kSpan + l] = static_cast<float>(u[l][j]);
      }
    }
  }
  auto fill = [&](std::mt19937_64& local, size_t begin, size_t end, float* out) {
    std::normal_distribution<float> noise;
    std::uniform_int_distribution<size_t> pick(0, clusters - 1);
    float z[kSpan];
    for (size_t i = begin; i < end; ++i) {
      const size_t c = pick(local);
      for (auto& x : z) x = noise(local);
      float* v = out + i * dim;
      for (size_t j = 0; j < dim; ++j) {
        const float* a = basis.data() + (c * dim + j) * kSpan;
        // A row is mean + basis x z + 0.25 noise, with z standard normal in the 64 subspace
        // coordinates.
        float x = means[c * dim + j] + kNoise * noise(local);
        for (size_t l = 0; l < kSpan; ++l) x += a[l] * z[l];
        v[j] = x;
      }
    }
  };
  return DataSet{std::move(key), std::move(title), dim, draw_rows(n, dim, seed, 1, fill),
                 draw_rows(queries, dim, seed, 2, fill)};
}

namespace {

// An IDX image file (big-endian header, then bytes), read through gzip.
std::optional<std::vector<float>> read_idx_images(const std::string& path, size_t limit, size_t& dim) {
  // Returns nullopt when the file is missing, gzip cannot start, the header is short, the magic is
  // not 0x803, dim or count is outside its bound, or the pixel data is short.
  if (!std::filesystem::exists(path)) return std::nullopt;
  FILE* p = ::popen(("gzip -dc '" + path + "'").c_str(), "r");
  if (!p) return std::nullopt;
  unsigned char h[16];
  std::optional<std::vector<float>> out;
  if (std::fread(h, 1, 16, p) == 16) {
    auto be = [&](int o) {
      // Reads the big-endian 32-bit header field at byte offset o.
      return uint32_t{h[o]} << 24 | uint32_t{h[o + 1]} << 16 | uint32_t{h[o + 2]} << 8 | h[o + 3];
    };
    const size_t count = std::min<size_t>(be(4), limit);
    // dim is rows times columns, so 28 x 28 images give 784; count is capped at limit.
    dim = size_t{be(8)} * be(12);
    if (be(0) == 0x803 && dim > 0 && dim <= 4096 && count <= 1000000) {
      std::vector<unsigned char> px(count * dim);
      // Pixel bytes become floats from 0 to 255, with no scaling.
      if (std::fread(px.data(), 1, px.size(), p) == px.size()) out.emplace(px.begin(), px.end());
    }
  }
  ::pclose(p);
  return out;
}

}  // namespace

std::optional<DataSet> fashion_mnist() {
  const std::string dir = "/usr/share/datasets/fashion-mnist/";
  size_t d1 = 0, d2 = 0;
  auto base = read_idx_images(dir + "train-images-idx3-ubyte.gz", 60000, d1);
  auto queries = read_idx_images(dir + "t10k-images-idx3-ubyte.gz", 1000, d2);
  // Both files must decode, and with the same image size, for the data set to exist.
  if (!base || !queries || d1 != d2) return std::nullopt;
  return DataSet{"fashion-mnist", "Fashion-MNIST 60,000 x 784 (1,000 test queries)", d1, std::move(*base),
                 std::move(*queries)};
}

std::vector<std::string> dataset_keys() {
  return {"clustered-100k-128", "subspace-100k-128", "clustered-20k-1536", "fashion-mnist", "clustered-1m-128",
          "spread-50k-128",     "spread-200k-128"};
}

// Each key maps to a fixed generator and seed, so a key always names the same data; an unknown key
// gives nullopt.
std::optional<DataSet> make_dataset(const std::string& key) {
  if (key == "clustered-100k-128")
    return clustered(key, "clustered 100,000 x 128", 100000, 128, 100, 1000, 42);
  if (key == "subspace-100k-128")
    return subspace_clusters(key, "100 overlapping subspace clusters, 100,000 x 128", 100000, 128, 100, 1000, 45);
  if (key == "clustered-20k-1536")
    return clustered(key, "clustered 20,000 x 1536", 20000, 1536, 20, 1000, 43);
  if (key == "clustered-1m-128")
    return clustered(key, "clustered 1,000,000 x 128", 1000000, 128, 1000, 1000, 44);
  // Both spread keys share the centre count and the seed, so they draw around the same centres,
  // and their 100 queries, within one 256-row block, come out identical.
  if (key == "spread-50k-128")
    return spread_centres(key, "10 wide clouds, 50,000 x 128", 50000, 128, kSpreadCentres, 100, kSpreadSeed);
  if (key == "spread-200k-128")
    return spread_centres(key, "10 wide clouds, 200,000 x 128", 200000, 128, kSpreadCentres, 100, kSpreadSeed);
  if (key == "fashion-mnist") return fashion_mnist();
  return std::nullopt;
}

std::optional<DataSet> load_dataset(const std::string& key, bool quick) {
  auto d = make_dataset(key);
  // Quick mode keeps only the first 200 query rows by truncating the flat vector.
  if (d && quick && d->q() > 200) d->queries.resize(200 * d->dim);
  return d;
}

// Normalizes a copy; a row whose squared norm is 0 is multiplied by 0 and stays all zeros.
std::vector<float> unit_rows(const std::vector<float>& rows, size_t dim) {
  std::vector<float> out = rows;
  for (size_t i = 0; i < out.size() / dim; ++i) {
    float* p = &out[i * dim];
    double s = 0;
    for (size_t j = 0; j < dim; ++j) s += double(p[j]) * p[j];
    const float inv = s > 0 ? float(1.0 / std::sqrt(s)) : 0.0f;
    for (size_t j = 0; j < dim; ++j) p[j] *= inv;
  }
  return out;
}

trelm::FloatRows to_rows(const float* values, size_t n, size_t dim) {
  trelm::FloatRows r;
  r.reserve(n, n * dim);
  for (size_t i = 0; i < n; ++i) r.add_row({values + i * dim, dim});
  return r;
}

namespace {

double norm_double(const float* a, size_t dim) {
  double s = 0;
  for (size_t j = 0; j < dim; ++j) s += double(a[j]) * double(a[j]);
  return std::sqrt(s);
}

double dot_double(const float* a, const float* b, size_t dim) {
  double s = 0;
  for (size_t j = 0; j < dim; ++j) s += double(a[j]) * double(b[j]);
  return s;
}

// A zero-norm vector has similarity 0 with anything, rather than a division by zero.
double similarity(double dot, double na, double nb) { return na > 0 && nb > 0 ? dot / (na * nb) : 0.0; }

}  // namespace

double cosine_double(const float* a, const float* b, size_t dim) {
  return similarity(dot_double(a, b, dim), norm_double(a, dim), norm_double(b, dim));
}

// Norms are computed once for all base rows. Each query then scans every row, keeping a list of at
// most k entries sorted by similarity. Rows are scanned in index order and an equal score is
// inserted after existing ones, so among ties the lower index is kept.
GroundTruth exact_ground_truth(const DataSet& d, size_t k) {
  GroundTruth gt;
  gt.k = k;
  gt.ids.resize(d.q());
  gt.kth.resize(d.q());
  std::vector<double> norms(d.n());
  tbb::parallel_for(size_t{0}, d.n(), [&](size_t i) { norms[i] = norm_double(d.row(i), d.dim); });
  tbb::parallel_for(size_t{0}, d.q(), [&](size_t qi) {
    const float* q = d.query(qi);
    const double nq = norm_double(q, d.dim);
    std::vector<std::pair<double, uint32_t>> best;  // sorted: higher similarity, then lower index
    best.reserve(k + 1);
    for (size_t i = 0; i < d.n(); ++i) {
      const double s = similarity(dot_double(q, d.row(i), d.dim), nq, norms[i]);
      // When the list is full, a score no better than the current k-th is skipped without a
      // search.
      if (best.size() == k && s <= best.back().first) continue;
      auto at = std::find_if(best.begin(), best.end(), [&](const auto& b) { return s > b.first; });
      best.insert(at, {s, static_cast<uint32_t>(i)});
      if (best.size() > k) best.pop_back();
    }
    for (const auto& b : best) gt.ids[qi].push_back(b.second);
    // kth is the k-th best similarity, or -2.0 for an empty base, which lies below every cosine.
    gt.kth[qi] = best.empty() ? -2.0 : best.back().first;
  });
  return gt;
}

// Ids outside the base and repeated ids are ignored, and scanning stops at the (k+1)-th distinct
// id. The divisor is every query times k even when results is shorter: 1,000 queries at k = 10
// with 9,950 good ids give 0.995.
double recall_at_k(const DataSet& d, const GroundTruth& gt, const std::vector<std::vector<int64_t>>& results) {
  size_t good = 0;
  for (size_t qi = 0; qi < d.q() && qi < results.size(); ++qi) {
    std::vector<int64_t> seen;
    for (int64_t id : results[qi]) {
      if (id < 0 || static_cast<size_t>(id) >= d.n()) continue;
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      if (seen.size() > gt.k) break;
      // Compares against the k-th exact similarity rather than ids, so any row tied with the k-th
      // neighbour counts as a hit.
      good += cosine_double(d.query(qi), d.row(static_cast<size_t>(id)), d.dim) >= gt.kth[qi];
    }
  }
  return d.q() == 0 ? 0.0 : double(good) / double(d.q() * gt.k);
}

double recall_of_first(const DataSet& d, const GroundTruth& gt, const std::vector<std::vector<int64_t>>& results,
                       size_t count) {
  // Rescales when only the first count queries were answered: with q = 1,000 and count = 200,
  // 1,980 good ids give 0.198 x 1,000 / 200 = 0.99.
  return count == 0 ? 0.0 : recall_at_k(d, gt, results) * double(d.q()) / double(count);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5; an empty list gives 0.
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::vector<int64_t> indexes_of(const std::vector<trelm::IdHit>& hits) {
  std::vector<int64_t> out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    int64_t v = -1;
    // Ids are decimal row indexes; a missing id or a failed parse leaves -1, which recall_at_k
    // skips.
    if (h.id) std::from_chars(h.id->data(), h.id->data() + h.id->size(), v);
    out.push_back(v);
  }
  return out;
}

// Starts from the batch results and replaces the first timed entries with the single-query ones,
// adding to differing the number of those positions where the two disagreed.
Results merged(const Results& single, const Results& batch, size_t timed, size_t& differing) {
  Results out = batch;
  for (size_t i = 0; i < timed && i < single.size() && i < out.size(); ++i) {
    differing += single[i] != batch[i];
    out[i] = single[i];
  }
  return out;
}

// Records the current OpenMP maximum so the destructor restores it once the scope ends.
OmpThreads::OmpThreads(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
OmpThreads::~OmpThreads() { omp_set_num_threads(saved_); }

// Each round runs every query once, either in order on the caller or spread over fresh threads
// that each claim the next index from an atomic counter. Rounds repeat until min_seconds has
// passed, so a min_seconds of 0 gives exactly one round. Thread start-up falls inside the timed
// span.
double queries_per_second(size_t queries, size_t threads, const std::function<void(size_t)>& fn,
                          double min_seconds) {
  size_t done = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  do {
    std::atomic<size_t> next{0};
    if (threads <= 1) {
      for (size_t i = 0; i < queries; ++i) fn(i);
    } else {
      std::vector<std::thread> pool;
      for (size_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < queries;) fn(i);
        });
      for (auto& th : pool) th.join();
    }
    done += queries;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (elapsed < min_seconds);
  return double(done) / elapsed;
}

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

QuietStdout::QuietStdout() {
  // Flushing first sends text already buffered to the real stdout rather than to /dev/null.
  std::fflush(stdout);
  saved_ = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If either dup or open failed, stdout is left where it was and the destructor has nothing to
  // restore.
  if (saved_ >= 0 && null >= 0) ::dup2(null, 1);
  if (null >= 0) ::close(null);
}

QuietStdout::~QuietStdout() {
  // Flushing before restoring sends anything printed in the quiet scope to /dev/null.
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
}

// The process id in the name keeps concurrent runs apart, and the directory is emptied and
// recreated on entry.
ScratchDir::ScratchDir(const std::string& tag)
    : path_(std::filesystem::temp_directory_path() /
            ("trelm-bench-" + tag + "-" + std::to_string(::getpid()))) {
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // Removal errors are collected in ec rather than thrown from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Opens in append mode, so records from successive runs accumulate in one file.
Emitter::Emitter(const std::filesystem::path& out) : file_(std::fopen(out.c_str(), "a")) {
  if (!file_) throw std::runtime_error("cannot write " + out.string());
}

Emitter::~Emitter() {
  if (file_) std::fclose(file_);
}

void Emitter::emit(const nlohmann::json& record) {
  const std::string line = record.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushing after each record keeps every finished line in the file even if a later section
  // aborts.
  std::fflush(file_);
}

void Emitter::curve(const DataSet& d, const std::string& section, const std::string& system, const std::string& param,
                    double value, double recall, const std::vector<double>& qps_runs, nlohmann::json extra) {
  nlohmann::json j = {{"kind", "curve"}, {"dataset", d.key},   {"section", section},
                      {"system", system}, {"param", param},    {"value", value},
                      {"recall", recall}, {"qps", median(qps_runs)}, {"runs", qps_runs}};
  // Fields of extra are copied in last, so a key such as threads or m is added, and a name that
  // repeats a standard field overwrites it.
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) j[k] = v;
  emit(j);
  std::printf("  %-6s %-28s %s=%-6g recall@10 %.4f  %.0f QPS\n", section.c_str(), system.c_str(), param.c_str(), value,
              recall, median(qps_runs));
  std::fflush(stdout);
}

void Emitter::metric(const DataSet& d, const std::string& section, const std::string& system,
                     const std::string& metric, const std::vector<double>& runs, const std::string& unit) {
  emit({{"kind", "metric"}, {"dataset", d.key}, {"section", section}, {"system", system}, {"metric", metric},
        {"value", median(runs)}, {"unit", unit}, {"runs", runs}});
  std::printf("  %-6s %-28s %s %.4g %s\n", section.c_str(), system.c_str(), metric.c_str(), median(runs),
              unit.c_str());
  std::fflush(stdout);
}

void Emitter::ratio(const DataSet& d, const std::string& section, const std::string& name,
                    const std::vector<double>& runs, const std::string& better) {
  emit({{"kind", "ratio"}, {"dataset", d.key}, {"section", section}, {"name", name}, {"value", median(runs)},
        {"runs", runs}, {"better", better}});
  std::printf("  %-6s ratio %s = %.3f (%s is better)\n", section.c_str(), name.c_str(), median(runs), better.c_str());
  std::fflush(stdout);
}

void Emitter::note(const DataSet& d, const std::string& section, const std::string& text) {
  emit({{"kind", "note"}, {"dataset", d.key}, {"section", section}, {"text", text}});
}

}  // namespace bench
