#include "bench_common.hpp"

namespace bench {

void run_auto(const DataSet& d, const GroundTruth&, const Options&, Emitter& emit) { emit.note(d, "auto", "not measured yet"); }

}  // namespace bench
