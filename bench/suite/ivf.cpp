#include "bench_common.hpp"

namespace bench {

void run_ivf(const DataSet& d, const GroundTruth&, const Options&, Emitter& emit) { emit.note(d, "ivf", "not measured yet"); }

}  // namespace bench
