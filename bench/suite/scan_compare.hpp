// The search half of the quantized sections (SQ8, PQ): a trelm database and a FAISS index over the
// same data, timed on single queries from one caller thread and on one batch call, and scored.
#pragma once

#include <faiss/Index.h>

#include <string>
#include <vector>

#include "bench_common.hpp"

namespace bench {

class ScanComparison {
 public:
  ScanComparison(const DataSet& d, const GroundTruth& gt, const Options& opts);

  // One repetition: both contenders, in the given order.
  void round(trelm::TrelmDatabase& db, faiss::Index& peer, bool trelm_first);

  // The curves, QPS ratios and notes of every round. batch_threading says how each side spreads a
  // batch over its threads.
  void emit(Emitter& out, const std::string& section, const std::string& trelm_name, const std::string& peer_name,
            const std::string& batch_threading) const;

 private:
  const DataSet& d_;
  const GroundTruth& gt_;
  Options opts_;
  std::vector<float> unit_queries_;
  trelm::FloatRows query_rows_;
  size_t timed_ = 0, differing_ = 0;
  std::vector<double> single_t_, single_p_, batch_t_, batch_p_, single_ratio_, batch_ratio_;
  std::vector<double> recall_single_t_, recall_batch_t_, recall_single_p_, recall_batch_p_;
};

}  // namespace bench
