// The benchmark suite behind bench/results/REPORT.md: every mode of trelm next to its peers on the
// same data sets, in one process, with the same threads. Writes one JSON object per line to --out;
// bench/report.py turns those lines into the report and its plots.
//
// Usage: bench_suite --out FILE [--reps N] [--threads N] [--quick]
//                    [--datasets key,key,...] [--sections flat,hnsw,auto,sq8,pq,ivf,catch-up]
//        bench_suite --serve DIR [--threads N] [--quick]
//   (--serve: the peers of bench/user_bench.py, driven line by line on stdin; see user_peers.hpp)
#include <faiss/Index.h>
#include <omp.h>
#include <sys/utsname.h>
#include <tbb/global_control.h>
#include <tbb/version.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bench_common.hpp"
#include "simsimd/simsimd.h"
#include "user_peers.hpp"

namespace {

using namespace bench;

// Splits on commas and drops empty pieces, so "a,,b," gives {"a", "b"} and an empty string gives
// an empty list.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

// Builds the "machine" record from /proc/cpuinfo, /proc/meminfo and uname, plus the thread,
// repetition and quick settings, so each output file says where and how it was measured.
nlohmann::json machine(const Options& o) {
  std::string model, flags;
  std::ifstream cpu("/proc/cpuinfo");
  for (std::string line; std::getline(cpu, line);) {
    // Takes the text two characters past the first colon, skipping the ": " in a line such as
    // "model name : X". Model and flags are taken from the first matching line only.
    auto value = [&] { return line.substr(line.find(':') + 2); };
    if (model.empty() && line.rfind("model name", 0) == 0) model = value();
    if (flags.empty() && line.rfind("flags", 0) == 0) flags = value();
  }
  std::vector<std::string> simd;
  std::istringstream fl(flags);
  const std::set<std::string> wanted = {"sse4_2",     "avx",        "avx2",       "fma",         "f16c",
                                        "avx512f",    "avx512bw",   "avx512vl",   "avx512_vnni", "avx512_bf16",
                                        "avx512_fp16", "amx_tile",  "avx_vnni"};
  // Keeps only the listed SIMD flags, in the order the kernel prints them.
  for (std::string f; fl >> f;)
    if (wanted.count(f)) simd.push_back(f);
  long mem_kb = 0;
  std::ifstream mi("/proc/meminfo");
  for (std::string line; std::getline(mi, line);)
    if (line.rfind("MemTotal:", 0) == 0) mem_kb = std::atol(line.c_str() + 9);
  struct utsname u {};
  ::uname(&u);
  return {{"kind", "machine"},
          {"cpu", model},
          {"cores", std::thread::hardware_concurrency()},
          {"threads_used", o.threads},
          {"simd_flags", simd},
          {"memory_gib", double(mem_kb) / (1024.0 * 1024.0)},
          {"kernel", std::string(u.sysname) + " " + u.release},
          {"compiler", std::string("g++ ") + __VERSION__},
          {"faiss", std::to_string(FAISS_VERSION_MAJOR) + "." + std::to_string(FAISS_VERSION_MINOR) + "." +
                        std::to_string(FAISS_VERSION_PATCH)},
          {"simsimd", std::to_string(SIMSIMD_VERSION_MAJOR) + "." + std::to_string(SIMSIMD_VERSION_MINOR) + "." +
                          std::to_string(SIMSIMD_VERSION_PATCH)},
          {"onetbb", TBB_VERSION_STRING},
          {"reps", o.reps},
          {"quick", o.quick}};
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  // The default is the hardware thread count capped at 8. hardware_concurrency may report 0, which
  // the max with 1 lifts to one thread.
  opts.threads = std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  std::string out, serve;
  std::vector<std::string> datasets = dataset_keys();
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument as this option's value, exiting with status 2 when the
    // option comes last.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--out") out = next();
    else if (a == "--serve") serve = next();
    else if (a == "--reps") opts.reps = std::max(1, std::atoi(next().c_str()));
    else if (a == "--threads") opts.threads = std::max(1, std::atoi(next().c_str()));
    else if (a == "--quick") opts.quick = true;
    else if (a == "--datasets") datasets = split(next());
    else if (a == "--sections") sections = split(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // One of --out and --serve is required. When both are given, serve mode wins, because it returns
  // before the output file is opened.
  if (out.empty() && serve.empty()) {
    std::fprintf(stderr, "usage: bench_suite --out FILE [--reps N] [--threads N] [--quick] [--datasets ...] "
                         "[--sections ...]\n       bench_suite --serve DIR [--threads N] [--quick]\n");
    return 2;
  }
  // The global_control caps TBB's parallelism for as long as it lives, which is all of main.
  // OpenMP is set to the same count, so TBB and OpenMP code both run on opts.threads.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, opts.threads);
  omp_set_num_threads(static_cast<int>(opts.threads));
  if (!serve.empty()) return serve_user_peers(opts, serve);

  // The machine record comes first in the output, ahead of every dataset record.
  Emitter emit(out);
  emit.emit(machine(opts));

  const std::map<std::string, Section> all = {{"flat", run_flat}, {"hnsw", run_hnsw}, {"auto", run_auto},
                                              {"sq8", run_sq8},   {"pq", run_pq},     {"ivf", run_ivf},
                                              {"catch-up", run_catch_up}};
  // The default sections for ordinary sets; catch-up is left out and is only chosen for spread-
  // sets.
  const std::vector<std::string> order = {"flat", "hnsw", "auto", "sq8", "pq", "ivf"};
  for (const auto& key : datasets) {
    // The million-vector set and the overlapping-subspace set are there for the scan and the graph;
    // the other modes use the other sets. The wide clouds are there for the one-record catch-ups.
    std::vector<std::string> run =
        key == "clustered-1m-128" || key == "subspace-100k-128" ? std::vector<std::string>{"flat", "hnsw"}
        : key.starts_with("spread-")                            ? std::vector<std::string>{"catch-up"}
                                                                : order;
    // A --sections list only narrows each set's own list. For example, "--sections catch-up"
    // leaves nothing for a non-spread set, and such a set is skipped before it is loaded.
    if (!sections.empty())
      std::erase_if(run, [&](const std::string& s) {
        return std::find(sections.begin(), sections.end(), s) == sections.end();
      });
    if (run.empty()) continue;
    std::printf("\n== %s\n", key.c_str());
    std::fflush(stdout);
    // An unavailable set gets a "missing" record and the loop moves on instead of stopping the
    // run.
    auto d = load_dataset(key, opts.quick);
    if (!d) {
      std::printf("  not available (for fashion-mnist: apt-get install dataset-fashion-mnist)\n");
      emit.emit({{"kind", "missing"}, {"dataset", key}});
      continue;
    }
    GroundTruth gt;
    // Exact ground truth is computed once per set and shared by all of its sections; its time is
    // recorded in the dataset record.
    const double gt_s = seconds_of([&] { gt = exact_ground_truth(*d); });
    emit.emit({{"kind", "dataset"},
               {"dataset", d->key},
               {"title", d->title},
               {"n", d->n()},
               {"dim", d->dim},
               {"queries", d->q()},
               {"ground_truth_seconds", gt_s}});
    std::printf("  %zu x %zu, %zu queries, exact ground truth in %.1f s\n", d->n(), d->dim, d->q(), gt_s);
    // Sections run in list order, each given the same data, ground truth, options and emitter.
    for (const auto& s : run) {
      auto it = all.find(s);
      if (it == all.end()) {
        std::fprintf(stderr, "unknown section %s\n", s.c_str());
        return 2;
      }
      it->second(*d, gt, opts, emit);
    }
  }
  return 0;
}
