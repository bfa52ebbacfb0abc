// The peers of bench/user_bench.py. That script measures trelm as a Python user meets it, through
// its module; the peers (hnswlib, FAISS IndexFlatIP and the plain scan) run here, in C++, on the
// same bytes, one step per request, so that the script can alternate trelm and a peer within each
// repetition and take every ratio within one run.
//
// Requests arrive one per line on stdin; each gets one JSON object on one line of stdout, with
// "error" when it failed. All files are raw little-endian arrays.
//   load KEY                  make the data set and its exact ground truth; write DIR/base.f32 and
//                             DIR/queries.f32; reply n, dim, queries, title, the two paths
//   hnswlib_build M EFC SEED  build hnswlib over unit-length copies from the suite's threads; seconds
//   hnswlib_search EF         every query, one after another on one thread; qps, recall
//   flat_open PATH            map a trelm vectors.bin holding the base rows, for the plain scan, and
//                             fill FAISS IndexFlatIP with unit-length copies
//   plain_single COUNT        the first COUNT queries one at a time through the plain scan; qps, recall
//   faiss_single COUNT        the same through IndexFlatIP, one query per call, OpenMP at the suite's threads
//   faiss_batch               every query in one IndexFlatIP call; qps, recall
//   recall FILE COUNT         recall@10 of COUNT x 10 int64 row indexes (-1 for none) in FILE
//   quit
#pragma once

#include <filesystem>

#include "bench_common.hpp"

namespace bench {

int serve_user_peers(const Options& opts, const std::filesystem::path& dir);

}  // namespace bench
