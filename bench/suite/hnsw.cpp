#include "bench_common.hpp"

namespace bench {

void run_hnsw(const DataSet& d, const GroundTruth&, const Options&, Emitter& emit) { emit.note(d, "hnsw", "not measured yet"); }

}  // namespace bench
