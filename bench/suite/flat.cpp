// The flat section: trelm's exact scan through the database facade against FAISS IndexFlatIP, one
// query at a time and as one batch, against a plain multi-threaded AVX-512 scan of the same bytes,
// and next to the rate at which the machine can read those bytes: a scan is memory-bound, so that
// rate is the ceiling of a single query.
#include <faiss/IndexFlat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "core/database/trelm_database.hpp"
#include "plain_scan.hpp"
#include "storage/vector_file.hpp"

namespace bench {

namespace {

// Results per query for every contender; recall is measured at this depth.
constexpr size_t kK = 10;
// Rows per db->add call while the database is filled.
constexpr size_t kAddBatch = 10000;
const std::string kSection = "flat";

// Sums count words. For count 21, two rounds of 8 leave i at 16, and the tail adds the last 5 into
// a[0].
uint64_t sum_words(const uint64_t* w, size_t count) {
  // Independent accumulators so that the adds keep up with the loads.
  uint64_t a[8] = {};
  size_t i = 0;
  for (; i + 8 <= count; i += 8)
    for (size_t j = 0; j < 8; ++j) a[j] += w[i + j];
  for (; i < count; ++i) a[0] += w[i];
  return a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
}

// GB/s of `threads` threads summing the bytes over and over. The threads are started once for all
// passes and take 256 KiB chunks from one counter, as trelm's scan takes its chunks from the pool,
// so that neither start-up nor a thread the machine preempts holds the ceiling down.
double read_gbps(const unsigned char* bytes, size_t size, size_t threads) {
  // size / 8 rounds down, so up to 7 trailing bytes are never read or counted.
  const auto* words = reinterpret_cast<const uint64_t*>(bytes);
  const size_t count = size / sizeof(uint64_t);
  // 256 KiB is 32768 words per chunk.
  constexpr size_t kChunk = (256 << 10) / sizeof(uint64_t);
  // Rounds up, so a short last chunk is still read; the min in the loop trims it.
  const size_t chunks = (count + kChunk - 1) / kChunk;
  // Each thread writes only its own slot, so no lock is needed. The slots keep the sums of both
  // runs.
  std::vector<uint64_t> sums(threads * 8);  // one cache line per thread
  auto run = [&](size_t passes) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        uint64_t acc = 0;
        // The counter runs over every chunk of every pass, and c % chunks picks the chunk. With 4
        // chunks, c 9 is chunk 1 of the third pass. Relaxed order is enough because only distinct
        // values matter, and join publishes the sums.
        for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < passes * chunks;) {
          const size_t lo = (c % chunks) * kChunk;
          acc += sum_words(words + lo, std::min(kChunk, count - lo));
        }
        sums[t * 8] += acc;
      });
    for (auto& th : pool) th.join();
  };
  // An untimed-length first pass calibrates the run. At 0.01 s per pass, about 20 passes fill the
  // 0.2 s timed run.
  const double one = seconds_of([&] { run(1); });
  // The 1e-6 floor avoids dividing by zero, and the max keeps at least one pass.
  const size_t passes = std::max<size_t>(1, static_cast<size_t>(0.2 / std::max(one, 1e-6)));
  const double s = seconds_of([&] { run(passes); });
  uint64_t total = 0;
  for (uint64_t v : sums) total += v;
  // Writing the total to a volatile keeps the summing loops from being optimised away.
  static volatile uint64_t sink;
  sink = total;
  // Bytes read per pass times passes, over the timed run only.
  return double(count * sizeof(uint64_t)) * double(passes) / s / 1e9;
}

}  // namespace

// Fills a database, maps its vectors.bin and builds a FAISS index. It then times five searchers
// and a read ceiling over several repetitions and emits curves, metrics, ratios and notes.
void run_flat(const DataSet& d, const GroundTruth& gt, const Options& opts, Emitter& emit) {
  const size_t n = d.n(), q = d.q(), dim = d.dim;
  // Bytes one exact scan reads. For 1,000,000 vectors of dim 128 that is 512e6 bytes.
  const double scanned = double(n) * double(dim) * sizeof(float);
  const int reps = opts.quick ? 1 : opts.reps;

  ScratchDir dir("flat");
  auto db = must(trelm::TrelmDatabase::open(dir.str(), dim, "flat"), "open");
  {
    QuietStdout quiet;
    for (size_t b = 0; b < n; b += kAddBatch) {
      const size_t e = std::min(n, b + kAddBatch);
      // Ids are the row numbers as strings, and every row gets an empty JSON object as metadata.
      std::vector<std::string> ids, metas(e - b, "{}");
      for (size_t i = b; i < e; ++i) ids.push_back(std::to_string(i));
      must(db->add(ids, to_rows(d.row(b), e - b, dim), metas), "add");
    }
    // Persisting writes vectors.bin, which is mapped next.
    must(db->persist(), "persist");
  }
  const MappedFile file(dir.path() / "vectors.bin");
  // The file must hold the header and all n × dim floats, or the plain scan and the read ceiling
  // would run past its end.
  if (file.size() < trelm::HEADER_SIZE + size_t(scanned)) throw std::runtime_error("vectors.bin is short");
  // The plain scan and the read ceiling read these same mapped records that trelm's scan reads.
  const unsigned char* records = file.data() + trelm::HEADER_SIZE;
  const PlainScan plain(reinterpret_cast<const float*>(records), n, dim);

  faiss::IndexFlatIP peer(static_cast<faiss::Index::idx_t>(dim));
  {
    // FAISS gets unit-length rows, so its inner product ranks as cosine.
    const auto unit_base = unit_rows(d.base, dim);
    peer.add(static_cast<faiss::Index::idx_t>(n), unit_base.data());
  }
  const auto unit_queries = unit_rows(d.queries, dim);
  // trelm's batch takes the raw queries, not the unit copies.
  const trelm::FloatRows batch = to_rows(d.queries.data(), q, dim);

  // One result list per query for each contender.
  std::vector<std::vector<int64_t>> ours_single(q), ours_batch(q), peer_single(q), peer_batch(q), plain_single(q);
  auto plain_one = [&](size_t i) { plain_single[i] = plain.search(d.query(i), kK); };
  auto ours_one = [&](size_t i) {
    must(db->search_prepare(d.query_span(i)), "search_prepare");
    ours_single[i] = indexes_of(must(db->search_run(d.query_span(i), kK), "search_run"));
  };
  auto peer_one = [&](size_t i) {
    float dist[kK];
    faiss::Index::idx_t idx[kK];
    // One query per call, which FAISS runs on one thread.
    peer.search(1, unit_queries.data() + i * dim, kK, dist, idx);
    peer_single[i].assign(idx, idx + kK);
  };
  // The index argument is ignored. One call searches all q queries, so its rate is scaled by q
  // below.
  auto ours_all = [&](size_t) {
    must(db->search_batch_prepare(batch), "search_batch_prepare");
    auto lists = must(db->search_batch_run(batch, kK), "search_batch_run");
    for (size_t i = 0; i < q; ++i) ours_batch[i] = indexes_of(lists[i]);
  };
  auto peer_all = [&](size_t) {
    std::vector<float> dist(q * kK);
    std::vector<faiss::Index::idx_t> idx(q * kK);
    peer.search(static_cast<faiss::Index::idx_t>(q), unit_queries.data(), kK, dist.data(), idx.data());
    for (size_t i = 0; i < q; ++i) peer_batch[i].assign(idx.begin() + i * kK, idx.begin() + (i + 1) * kK);
  };

  // A single query over a million vectors takes tens of milliseconds (hundreds for FAISS, which
  // runs it on one thread), so single queries are timed over a prefix of the query set sized for
  // about 0.3 s of trelm's scan.
  ours_one(0);
  // Untimed warm-up.
  peer_one(0);
  // The probe covers up to 5 queries. Query 0 is already warm.
  const size_t probe = std::min<size_t>(q, 5);
  const double per_query = seconds_of([&] {
                             for (size_t i = 0; i < probe; ++i) ours_one(i);
                           }) /
                           double(probe);
  // For example, 0.03 s per query gives 10, which is raised to min(q, 20). The count never exceeds
  // q.
  const size_t timed = std::clamp<size_t>(static_cast<size_t>(0.3 / per_query), std::min<size_t>(q, 20), q);

  // Warm-up for the plain scan.
  plain_one(0);
  std::vector<double> bw, ours_s, peer_s, plain_s, ours_b, peer_b, r_single, r_plain, r_batch, r_scan;
  for (int r = 0; r < reps; ++r) {
    double bw_r = 0, os = 0, ps = 0, ls = 0, ob = 0, pb = 0;
    auto read_ceiling = [&] { bw_r = read_gbps(records, size_t(scanned), opts.threads); };
    auto ours_single_run = [&] { os = queries_per_second(timed, 1, ours_one); };
    auto peer_single_run = [&] { ps = queries_per_second(timed, 1, peer_one); };
    auto plain_single_run = [&] { ls = queries_per_second(timed, 1, plain_one); };
    auto ours_batch_run = [&] { ob = double(q) * queries_per_second(1, 1, ours_all); };
    auto peer_batch_run = [&] { pb = double(q) * queries_per_second(1, 1, peer_all); };
    // Odd repetitions run the contenders in reverse order, so each one is timed both early and
    // late within a pair.
    if (r % 2 == 0) {
      read_ceiling();
      ours_single_run();
      plain_single_run();
      peer_single_run();
      ours_batch_run();
      peer_batch_run();
    } else {
      peer_single_run();
      plain_single_run();
      ours_single_run();
      read_ceiling();
      peer_batch_run();
      ours_batch_run();
    }
    bw.push_back(bw_r);
    ours_s.push_back(os);
    peer_s.push_back(ps);
    plain_s.push_back(ls);
    ours_b.push_back(ob);
    peer_b.push_back(pb);
    // Each ratio is taken within one repetition, so both sides share the same machine state.
    r_single.push_back(os / ps);
    r_plain.push_back(os / ls);
    r_batch.push_back(ob / pb);
    // trelm's scan rate over the ceiling. For example, 512e6 bytes × 40 QPS is 20.48 GB/s, which
    // against 25 GB/s gives 0.82.
    r_scan.push_back(scanned * os / 1e9 / bw_r);
  }

  // Converts QPS to GB/s scanned.
  auto gbps = [&](const std::vector<double>& qps) {
    std::vector<double> out;
    for (double v : qps) out.push_back(scanned * v / 1e9);
    return out;
  };
  const nlohmann::json single = {{"mode", "single"}, {"queries_timed", timed}, {"caller_threads", 1}};
  const nlohmann::json whole = {{"mode", "batch"}, {"batch_size", q}};
  // Only the first `timed` queries were searched singly, so single-query recall covers just those.
  emit.curve(d, kSection, "trelm search", "k", kK, recall_of_first(d, gt, ours_single, timed), ours_s, single);
  emit.curve(d, kSection, "FAISS IndexFlatIP single", "k", kK, recall_of_first(d, gt, peer_single, timed), peer_s,
             single);
  const std::string plain_name = "plain " + std::to_string(opts.threads) + "-thread AVX-512 scan";
  emit.curve(d, kSection, plain_name, "k", kK, recall_of_first(d, gt, plain_single, timed), plain_s, single);
  // Batch results cover every query, so batch recall uses all q.
  emit.curve(d, kSection, "trelm search_batch", "k", kK, recall_at_k(d, gt, ours_batch), ours_b, whole);
  emit.curve(d, kSection, "FAISS IndexFlatIP batch", "k", kK, recall_at_k(d, gt, peer_batch), peer_b, whole);
  emit.metric(d, kSection, "plain " + std::to_string(opts.threads) + "-thread sum", "read bandwidth", bw, "GB/s");
  emit.metric(d, kSection, "trelm search", "scan rate", gbps(ours_s), "GB/s");
  emit.metric(d, kSection, "FAISS IndexFlatIP single", "scan rate", gbps(peer_s), "GB/s");
  emit.ratio(d, kSection, "trelm search / FAISS IndexFlatIP single (QPS)", r_single, "higher");
  emit.ratio(d, kSection, "trelm search / " + plain_name + " (QPS)", r_plain, "higher");
  emit.ratio(d, kSection, "trelm search_batch / FAISS IndexFlatIP batch (QPS)", r_batch, "higher");
  emit.ratio(d, kSection, "trelm scan rate / read bandwidth", r_scan, "higher");
  emit.note(d, kSection,
            "Single queries: the first " + std::to_string(timed) + " of " + std::to_string(q) +
                " queries, one after another from one caller thread, each through search_prepare and search_run "
                "as the Python search does. trelm's scan of one query runs on " +
                std::to_string(opts.threads) +
                " threads; FAISS runs a single query on one thread (it spreads the queries of a batch over its "
                "threads, and hands batches of 20 or more to BLAS).");
  emit.note(d, kSection,
            "The " + plain_name +
                " is the obvious exact scan: inverse norms of the records computed once beforehand, then per "
                "query an AVX-512 dot product with every record of the mapped vectors.bin on TBB worker threads "
                "(capped at " +
                std::to_string(opts.threads) +
                " like trelm's pool), each task keeping its 10 best in a heap, merged at the end.");
  emit.note(d, kSection,
            "Read bandwidth: " + std::to_string(opts.threads) +
                " threads summing 64-bit words of the mapped vectors.bin in 256 KiB chunks taken from one "
                "counter, over the same " +
                std::to_string(size_t(scanned)) + " bytes a trelm scan reads; scan rate = n x dim x 4 bytes x QPS.");
}

}  // namespace bench
