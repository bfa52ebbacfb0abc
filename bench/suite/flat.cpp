#include "bench_common.hpp"

namespace bench {

void run_flat(const DataSet& d, const GroundTruth&, const Options&, Emitter& emit) { emit.note(d, "flat", "not measured yet"); }

}  // namespace bench
