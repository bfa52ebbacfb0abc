#include "bench_common.hpp"

namespace bench {

void run_sq8(const DataSet& d, const GroundTruth&, const Options&, Emitter& emit) { emit.note(d, "sq8", "not measured yet"); }

}  // namespace bench
