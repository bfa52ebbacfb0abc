/*
 * Answers line-oriented requests. `serve_user_peers` reads a verb and its arguments from each
 * stdin line, and `Server::handle` dispatches to the peer that verb names. Each reply, or the
 * message of a caught exception under "error", is written to stdout as one JSON line. Every
 * request except `load` works on the single `Loaded` data set, which holds the data, its exact
 * ground truth, unit-length copies and whatever peers were built; a new `load` discards all of
 * them. `hnswlib_search` needs `hnswlib_build` first, and the scan and FAISS requests need
 * `flat_open` first.
 */
#include "user_peers.hpp"

#include <faiss/IndexFlat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hnswlib_peer.hpp"
#include "plain_scan.hpp"
#include "storage/vector_file.hpp"

namespace bench {

namespace {

// Every search asks for 10 neighbours, and `read_results` expects exactly 10 int64 entries per
// query.
constexpr size_t kK = 10;

// Writes the floats' raw bytes in host order, with no header, replacing any existing file. A
// failed stream throws.
void write_floats(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Reads exactly `count * 10` int64 values, and a short file throws. Negative entries are dropped,
// so a row holding 4, 9 and then eight -1 entries becomes the list {4, 9}.
Results read_results(const std::filesystem::path& p, size_t count) {
  std::ifstream in(p, std::ios::binary);
  std::vector<int64_t> flat(count * kK);
  in.read(reinterpret_cast<char*>(flat.data()), static_cast<std::streamsize>(flat.size() * sizeof(int64_t)));
  if (!in) throw std::runtime_error("cannot read " + std::to_string(count) + " result lists from " + p.string());
  Results out(count);
  for (size_t i = 0; i < count; ++i)
    for (size_t j = 0; j < kK; ++j)
      if (flat[i * kK + j] >= 0) out[i].push_back(flat[i * kK + j]);
  return out;
}

// What one data set's requests share.
struct Loaded {
  DataSet d;
  GroundTruth gt;
  std::vector<float> unit_base, unit_queries;
  std::unique_ptr<HnswlibGraph> graph;
  std::unique_ptr<MappedFile> file;
  std::unique_ptr<PlainScan> plain;
  std::unique_ptr<faiss::IndexFlatIP> flat;
};

class Server {
 public:
  Server(const Options& opts, std::filesystem::path dir) : opts_(opts), dir_(std::move(dir)) {}

  // `load` is the only verb that works without a data set; for every other verb, `loaded()` throws
  // when none is loaded.
  nlohmann::json handle(const std::string& verb, std::istringstream& args) {
    if (verb == "load") return load(word(args));
    Loaded& s = loaded();
    const size_t q = s.d.q(), dim = s.d.dim;
    if (verb == "hnswlib_build") {
      const size_t m = number(args), efc = number(args), seed = number(args);
      // The old graph is freed before the new one is timed, so it is not held during the build. If
      // the build throws, no graph remains.
      s.graph.reset();
      const double t = seconds_of([&] {
        s.graph = std::make_unique<HnswlibGraph>(s.unit_base.data(), s.d.n(), dim, m, efc, opts_.threads, seed);
      });
      return {{"seconds", t}};
    }
    if (verb == "hnswlib_search") {
      if (!s.graph) throw std::runtime_error("no hnswlib graph built");
      s.graph->set_ef(number(args));
      Results res(q);
      const double qps = queries_per_second(
          q, 1, [&](size_t i) { res[i] = s.graph->search(s.unit_queries.data() + i * dim, kK); });
      return {{"qps", qps}, {"recall", recall_at_k(s.d, s.gt, res)}};
    }
    if (verb == "flat_open") {
      const std::string path = word(args);
      // The scan is dropped before the mapping it reads from is replaced.
      s.plain.reset();
      s.file = std::make_unique<MappedFile>(path);
      // The file must hold the header plus `n * dim` floats. For example, n=1000 and dim=128 need
      // `HEADER_SIZE` + 512000 bytes. Longer files are accepted, and only the first n rows are
      // read.
      if (s.file->size() < trelm::HEADER_SIZE + s.d.base.size() * sizeof(float))
        throw std::runtime_error(path + " is shorter than the data set");
      s.plain = std::make_unique<PlainScan>(reinterpret_cast<const float*>(s.file->data() + trelm::HEADER_SIZE),
                                            s.d.n(), dim);
      // The FAISS index comes from `unit_base`, not from the file, so it is filled once per data
      // set and kept across later `flat_open` calls.
      if (!s.flat) {
        s.flat = std::make_unique<faiss::IndexFlatIP>(static_cast<faiss::Index::idx_t>(dim));
        s.flat->add(static_cast<faiss::Index::idx_t>(s.d.n()), s.unit_base.data());
      }
      return nlohmann::json::object();
    }
    if (verb == "plain_single" || verb == "faiss_single") {
      // `count` is clamped to the number of queries; for example, 500 with 200 queries gives 200.
      // Only the first `count` entries of `res` are filled and scored.
      const size_t count = std::min<size_t>(number(args), q);
      if (!s.plain || !s.flat) throw std::runtime_error("flat_open first");
      Results res(q);
      std::function<void(size_t)> one;
      if (verb == "plain_single") {
        // The plain scan takes the raw query, while FAISS takes the unit-length copy.
        one = [&](size_t i) { res[i] = s.plain->search(s.d.query(i), kK); };
      } else {
        one = [&](size_t i) {
          float dist[kK];
          faiss::Index::idx_t idx[kK];
          s.flat->search(1, s.unit_queries.data() + i * dim, kK, dist, idx);
          res[i].assign(idx, idx + kK);
        };
      }
      // `team` sets the OpenMP thread count to `opts_.threads` for the timed calls.
      OmpThreads team(static_cast<int>(opts_.threads));
      const double qps = queries_per_second(count, 1, one);
      return {{"qps", qps}, {"recall", recall_of_first(s.d, s.gt, res, count)}};
    }
    if (verb == "faiss_batch") {
      if (!s.flat) throw std::runtime_error("flat_open first");
      Results res(q);
      OmpThreads team(static_cast<int>(opts_.threads));
      // The timing covers one call that answers all q queries, so the rate is multiplied by q. For
      // example, 2 calls per second with 1000 queries gives 2000 qps. The buffers are allocated
      // inside the timed call, so their allocation is counted.
      const double qps = double(q) * queries_per_second(1, 1, [&](size_t) {
                           std::vector<float> dist(q * kK);
                           std::vector<faiss::Index::idx_t> idx(q * kK);
                           s.flat->search(static_cast<faiss::Index::idx_t>(q), s.unit_queries.data(), kK, dist.data(),
                                          idx.data());
                           for (size_t i = 0; i < q; ++i) res[i].assign(idx.begin() + i * kK, idx.begin() + (i + 1) * kK);
                         });
      return {{"qps", qps}, {"recall", recall_at_k(s.d, s.gt, res)}};
    }
    if (verb == "recall") {
      const std::string path = word(args);
      const size_t count = std::min<size_t>(number(args), q);
      return {{"recall", recall_of_first(s.d, s.gt, read_results(path, count), count)}};
    }
    // Unknown verbs become an "error" reply, and the loop continues.
    throw std::runtime_error("unknown request " + verb);
  }

 private:
  static std::string word(std::istringstream& in) {
    std::string w;
    if (!(in >> w)) throw std::runtime_error("missing argument");
    return w;
  }
  // `std::stoul` throws on text that is not a number; the exception reaches the loop as an error
  // reply.
  static size_t number(std::istringstream& in) { return std::stoul(word(in)); }

  Loaded& loaded() {
    if (!loaded_) throw std::runtime_error("no data set loaded");
    return *loaded_;
  }

  nlohmann::json load(const std::string& key) {
    // The old data set is cleared first, so a missing or failed load leaves none loaded and later
    // requests report that.
    loaded_.reset();
    auto d = load_dataset(key, opts_.quick);
    // A missing data set is an ordinary reply rather than an error.
    if (!d) return {{"missing", true}};
    loaded_.emplace();
    Loaded& s = *loaded_;
    s.d = std::move(*d);
    const double gt_s = seconds_of([&] { s.gt = exact_ground_truth(s.d); });
    s.unit_base = unit_rows(s.d.base, s.d.dim);
    s.unit_queries = unit_rows(s.d.queries, s.d.dim);
    // Both files are overwritten in `dir_` on every load.
    const auto base = dir_ / "base.f32", queries = dir_ / "queries.f32";
    write_floats(base, s.d.base);
    write_floats(queries, s.d.queries);
    return {{"dataset", s.d.key}, {"title", s.d.title},   {"n", s.d.n()},
            {"dim", s.d.dim},     {"queries", s.d.q()},   {"ground_truth_seconds", gt_s},
            {"base", base.string()}, {"query_file", queries.string()}};
  }

  // This is a reference, so the `Options` object must outlive the `Server`.
  const Options& opts_;
  std::filesystem::path dir_;
  std::optional<Loaded> loaded_;
};

}  // namespace

int serve_user_peers(const Options& opts, const std::filesystem::path& dir) {
  Server server(opts, dir);
  // The loop ends at end of input or on `quit`. Blank lines get no reply.
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream args(line);
    std::string verb;
    if (!(args >> verb)) continue;
    if (verb == "quit") break;
    nlohmann::json reply;
    try {
      reply = server.handle(verb, args);
    } catch (const std::exception& e) {
      reply = {{"error", e.what()}};
    }
    const std::string text = reply.dump() + "\n";
    // Each reply is flushed at once, so the reader on the pipe sees it without waiting for more
    // requests.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace bench
