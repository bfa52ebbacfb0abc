#pragma once

namespace trelm {

// A vector, or a part of one, whose norm is below this counts as zero: the quantized stores score
// it 0 and the quantizer neither ranks by it nor scales by it. A score divides a dot product by
// norms; with both at least 1e-10 their product is at least 1e-20, far above where f32 goes
// subnormal (2^-126), while the squares of a shorter vector's values can underflow to 0 and make
// its norm 0 or mostly rounding error, and then its score 0/0 or noise.
inline constexpr float ZERO_NORM = 1e-10f;

}  // namespace trelm
