#include "bench_common.hpp"

namespace bench {

void run_pq(const DataSet& d, const GroundTruth&, const Options&, Emitter& emit) { emit.note(d, "pq", "not measured yet"); }

}  // namespace bench
