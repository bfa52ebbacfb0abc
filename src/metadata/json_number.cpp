/*
 * Converts between decimal parts and doubles for stored metadata using fixed arithmetic.
 * from_parts scales a significand by one entry of the literal power-of-ten table. append_double
 * reformats the shortest scientific text that std::to_chars gives. The table holds 10^0 through
 * 10^308, and kMaxPow is both its last index and the step used to bring very small exponents into
 * range. The two functions share only that table and keep no state.
 */
#include "metadata/json_number.hpp"

#include <charconv>
#include <cmath>

namespace trelm::json_number {

namespace {
// Literals, so each entry is the correctly rounded power that the compiler parsed.
constexpr double kPow10[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49,
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89,
    1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};
constexpr int64_t kMaxPow = 308;
}  // namespace

std::optional<double> from_parts(uint64_t significand, int64_t exponent, bool negative) {
  double f = static_cast<double>(significand);
  if (f != 0.0) {
    if (exponent > kMaxPow) return std::nullopt;
    // The loop stops once f underflows to zero, so a huge negative exponent costs few steps; e.g.
    // 5 with exponent -310 becomes 5e-308 with exponent -2, then 5e-310.
    while (exponent < -kMaxPow && f != 0.0) {
      f /= kPow10[kMaxPow];
      exponent += kMaxPow;
    }
    // Only this multiply can overflow, and an infinite product becomes nullopt rather than a
    // stored infinity.
    if (exponent >= 0) {
      f *= kPow10[exponent];
      if (std::isinf(f)) return std::nullopt;
    } else if (f != 0.0) {
      f /= kPow10[-exponent];
    }
  }
  return negative ? -f : f;
}

void append_double(std::string& out, double value) {
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Scientific to_chars without precision yields the shortest digits that read back exactly,
  // choosing the one nearest the exact value on ties; only the layout is ours.
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // A double's shortest form has at most 17 significant digits, gathered here without the decimal
  // point.
  char digits[24];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exp = *p++ == '-';
  int x = 0;
  // to_chars writes at least two exponent digits, e.g. e+05; they are read back as the integer x,
  // whose sign comes from negative_exp.
  for (; p < end; ++p) x = x * 10 + (*p - '0');
  if (negative_exp) x = -x;

  // Outside -5..15 the text stays scientific with an explicit sign and no exponent padding, e.g.
  // 1e20 is written as 1e+20.
  if (x < -5 || x > 15) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += negative_exp ? '-' : '+';
    char eb[8];
    out.append(eb, std::to_chars(eb, eb + sizeof eb, negative_exp ? -x : x).ptr);
  } else if (x >= 0 && n - 1 <= x) {
    out.append(digits, n);
    out.append(x - n + 1, '0');
    out += ".0";
  } else if (x < 0) {
    out += "0.";
    out.append(-x - 1, '0');
    out.append(digits, n);
  } else {
    // Digits split after x+1 of them: 1.2345e+02 becomes 123.45.
    out.append(digits, x + 1);
    out += '.';
    out.append(digits + x + 1, n - x - 1);
  }
}

}  // namespace trelm::json_number
