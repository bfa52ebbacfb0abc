// What every section of the benchmark suite shares: the data sets, the exact ground truth, recall,
// query timing and the JSON lines the report is made from. Sections measure trelm and its peers on
// the same data, in the same process, with the same number of threads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/database/trelm_database.hpp"
#include "core/error.hpp"
#include "core/float_rows.hpp"

namespace bench {

struct DataSet {
  std::string key;    // short name used in file names and on the command line
  std::string title;  // what the report prints
  size_t dim = 0;
  std::vector<float> base;     // n x dim, as stored in trelm
  std::vector<float> queries;  // q x dim
  size_t n() const { return base.size() / dim; }
  size_t q() const { return queries.size() / dim; }
  const float* row(size_t i) const { return base.data() + i * dim; }
  const float* query(size_t i) const { return queries.data() + i * dim; }
  std::span<const float> query_span(size_t i) const { return {query(i), dim}; }
};

// Embedding-like synthetic data from a fixed seed: a point near one of `clusters` centres in a
// 48-dimensional latent space, lifted to `dim` by a fixed random map, plus a little noise per
// component. Queries come from the same distribution. The same arguments give the same bytes on
// any machine and thread count.
DataSet clustered(std::string key, std::string title, size_t n, size_t dim, size_t clusters, size_t queries,
                  uint64_t seed);

// A harder synthetic set from a fixed seed: `clusters` Gaussian clusters, each with a mean drawn
// from N(0, 0.3^2) per component and a covariance stretched along its own random 64-dimensional
// subspace (unit variance there) plus noise of standard deviation 0.25 in every component. The
// clusters overlap, so neighbourhoods cross cluster borders. Queries come from the same distribution.
DataSet subspace_clusters(std::string key, std::string title, size_t n, size_t dim, size_t clusters,
                          size_t queries, uint64_t seed);

// Records spread around `centres` Gaussian centres (N(0, 1) per component) with noise of standard
// deviation `spread` in every component, drawn from a fixed seed; `stream` picks an independent
// sequence. With spread 0.05, a record lies nearer to every record of its centre's spread-0.3
// cloud than those lie to one another: a near-duplicate of the centre.
std::vector<float> around_centres(size_t n, size_t dim, size_t centres, float spread, uint64_t seed, uint64_t stream);
// The data set of those records with spread 0.3 (queries from the same distribution).
DataSet spread_centres(std::string key, std::string title, size_t n, size_t dim, size_t centres, size_t queries,
                       uint64_t seed);
// Its centres' count and seed, for a section that draws more records around them.
inline constexpr size_t kSpreadCentres = 10;
inline constexpr uint64_t kSpreadSeed = 46;

// Fashion-MNIST from Debian's dataset-fashion-mnist: the 60,000 training images as base vectors,
// the first 1,000 test images as queries. nullopt when the package is not installed.
std::optional<DataSet> fashion_mnist();

// The data sets the suite knows, by key, built on demand.
std::vector<std::string> dataset_keys();
std::optional<DataSet> make_dataset(const std::string& key);
// make_dataset, with the query set cut to 200 for a quick run.
std::optional<DataSet> load_dataset(const std::string& key, bool quick);

// Unit-length copies: what peers that rank by inner product are given so that they rank by cosine.
std::vector<float> unit_rows(const std::vector<float>& rows, size_t dim);
trelm::FloatRows to_rows(const float* values, size_t n, size_t dim);

// Exact top-k by cosine similarity computed in double precision, ties to the lower index. kth is
// the k-th best similarity of each query: a returned index counts towards recall when its own
// similarity (computed the same way) is at least that, so exact ties never count against anyone.
struct GroundTruth {
  size_t k = 10;
  std::vector<std::vector<uint32_t>> ids;
  std::vector<double> kth;
};
GroundTruth exact_ground_truth(const DataSet& d, size_t k = 10);
double cosine_double(const float* a, const float* b, size_t dim);

// recall@k of results[i] (indexes into the base, any order; duplicates and out-of-range count as misses).
double recall_at_k(const DataSet& d, const GroundTruth& gt, const std::vector<std::vector<int64_t>>& results);

// recall@k over the first `count` queries, for runs that time only a leading subset.
double recall_of_first(const DataSet& d, const GroundTruth& gt, const std::vector<std::vector<int64_t>>& results,
                       size_t count);

double median(std::vector<double> v);

// Result lists as indexes into the base, one list per query.
using Results = std::vector<std::vector<int64_t>>;
// Hits of a database whose ids are the decimal indexes of the base rows.
std::vector<int64_t> indexes_of(const std::vector<trelm::IdHit>& hits);
// Single-query results of the first `timed` queries, batch results for the rest: both run the same
// per-query scan, which `differing` counts the disagreements of on the queries both cover.
Results merged(const Results& single, const Results& batch, size_t timed, size_t& differing);

// Runs a then b, or b then a: contenders alternate order between repetitions so that a machine's
// drift (warming caches, other load) does not always favour the same one.
template <class A, class B>
void in_turn(bool a_first, A&& a, B&& b) {
  if (a_first) {
    a();
    b();
  } else {
    b();
    a();
  }
}

// A benchmark cannot go on past a failed step of the system under test.
template <class T>
T must(trelm::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().full());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The OpenMP team size of the calling thread for one scope. FAISS opens a team for every search
// call, even one of a single query whose only work goes to one member, so single queries from many
// caller threads run with a team of one; batch calls and training get opts.threads.
class OmpThreads {
 public:
  explicit OmpThreads(int n);
  ~OmpThreads();
  OmpThreads(const OmpThreads&) = delete;
  OmpThreads& operator=(const OmpThreads&) = delete;

 private:
  int saved_;
};

// Runs fn(i) for every query index from `threads` threads pulling indexes from one counter, passing
// over the query set again until at least min_seconds have gone by; returns queries per second.
double queries_per_second(size_t queries, size_t threads, const std::function<void(size_t)>& fn,
                          double min_seconds = 0.25);
// Wall time of one call, in seconds.
double seconds_of(const std::function<void()>& fn);

// Keeps the library's progress lines (written straight to file descriptor 1) out of the suite's
// own output while a long step runs.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

// A fresh, empty directory under the system's temporary directory, removed on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

struct Options {
  size_t threads = 8;
  int reps = 3;        // repetitions behind each median
  bool quick = false;  // fewer parameter points, for checking that the suite runs
};

// One JSON object per line. Every record names its kind; the report groups by dataset and section.
//   curve:  system, param, value, recall, qps (median), runs, and optional extra fields
//   metric: system, metric, value (median), unit, runs
//   ratio:  name (trelm / peer), value (median of per-repetition ratios), runs, better ("lower"|"higher")
//   note:   text
class Emitter {
 public:
  explicit Emitter(const std::filesystem::path& out);
  ~Emitter();
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  void emit(const nlohmann::json& record);
  void curve(const DataSet& d, const std::string& section, const std::string& system, const std::string& param,
             double value, double recall, const std::vector<double>& qps_runs, nlohmann::json extra = {});
  void metric(const DataSet& d, const std::string& section, const std::string& system, const std::string& metric,
              const std::vector<double>& runs, const std::string& unit);
  void ratio(const DataSet& d, const std::string& section, const std::string& name, const std::vector<double>& runs,
             const std::string& better);
  void note(const DataSet& d, const std::string& section, const std::string& text);

 private:
  std::FILE* file_ = nullptr;
};

// Section entry points: each measures trelm's mode and its peers on one data set.
using Section = void (*)(const DataSet&, const GroundTruth&, const Options&, Emitter&);
void run_flat(const DataSet&, const GroundTruth&, const Options&, Emitter&);
void run_hnsw(const DataSet&, const GroundTruth&, const Options&, Emitter&);
void run_auto(const DataSet&, const GroundTruth&, const Options&, Emitter&);
void run_sq8(const DataSet&, const GroundTruth&, const Options&, Emitter&);
void run_pq(const DataSet&, const GroundTruth&, const Options&, Emitter&);
void run_ivf(const DataSet&, const GroundTruth&, const Options&, Emitter&);
void run_catch_up(const DataSet&, const GroundTruth&, const Options&, Emitter&);

}  // namespace bench
