/*
 * Writes an IvfConfig as fixed-layout JSON and reads it back strictly. to_json builds the text by
 * hand through member, in field order, with integers from std::to_string and floats from
 * append_f32, so equal configurations give identical bytes. from_json parses with nlohmann::json
 * without exceptions and uses expect_members to check that both objects hold exactly the expected
 * keys. It then reads each member with a typed helper that fails on a wrong type, or on a float
 * that has no finite f32 value.
 */
#include "index/ivf/ivf_config.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace trelm {

namespace {

// The shortest digits that read back as the same f32, in a fixed layout so that a rewritten file
// keeps its bytes: plain notation for decimal exponents -6..12 ("0.001", "16.0"),
// otherwise d.ddde±x without a plus sign ("1e-7", "1.5e20"). Non-finite values have no JSON form.
void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  // Scientific to_chars with no precision gives the shortest digits that round-trip. For example,
  // 16.0f becomes "1.6e+01" and 0.001f becomes "1e-03".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold every f32
  std::string_view s(buf, static_cast<size_t>(end - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e_at = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  // The plus sign is skipped because from_chars does not accept one. "+01" is read as 1.
  std::from_chars(s.data() + e_at + 1 + (s[e_at + 1] == '+'), s.data() + s.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // Traced examples: 16 gives digits "16", exponent 1, kk 2 and k 0, so "16.0". 1.5 gives kk 1 and
  // k -1, so "1.5". 0.001 gives digits "1" and kk -2, so "0.001". 1e-7 has kk -6 and falls through
  // to "1e-7". 1.5e20 has kk 21 and gives "1.5e20".
  const int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;    // |v| = digits * 10^k
  // Whole numbers below 10^13 get their trailing zeros and ".0", so they still read back as
  // floating point.
  if (0 <= k && kk <= 13) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 13) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-6 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

// write_value appends the value to the same string after the key. A comma follows unless the
// member is the object's last.
void member(std::string& out, int indent, std::string_view key, bool last, auto&& write_value) {
  out.append(static_cast<size_t>(indent), ' ');
  out += '"';
  out += key;
  out += "\": ";
  write_value();
  if (!last) out += ',';
  out += '\n';
}

using Json = nlohmann::json;

// The object's members must be exactly `keys`.
Result<void> expect_members(const Json& j, std::string_view where, std::initializer_list<std::string_view> keys) {
  if (!j.is_object()) return fail(std::string(where) + " is not an object");
  for (auto k : keys)
    if (!j.contains(k)) return fail(std::string(where) + " lacks \"" + std::string(k) + "\"");
  // Once every expected key is present, a larger size can only come from extra members.
  if (j.size() != keys.size()) return fail(std::string(where) + " has members other than the expected ones");
  return {};
}

Result<uint64_t> unsigned_member(const Json& j, const char* key) {
  const Json& v = j.at(key);
  // Negative numbers and floating-point numbers fail this check, so the get below cannot wrap or
  // truncate.
  if (!v.is_number_unsigned()) return fail(std::string("\"") + key + "\" is not an unsigned integer");
  return v.get<uint64_t>();
}

Result<float> float_member(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (!v.is_number()) return fail(std::string("\"") + key + "\" is not a number");
  const double d = v.get<double>();
  // Below this bound a double rounds to a finite f32 (at most the largest one).
  if (!(std::fabs(d) < 0x1.ffffffp127)) return fail(std::string("\"") + key + "\" is out of range");
  return static_cast<float>(d);
}

Result<bool> bool_member(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (!v.is_boolean()) return fail(std::string("\"") + key + "\" is not a boolean");
  return v.get<bool>();
}

}  // namespace

// The member defaults apply: 100 lists, probe 10, and 20 iterations.
IvfConfig IvfConfig::default_index() { return IvfConfig{}; }

IvfConfig IvfConfig::configured(uint64_t nlist, uint64_t nprobe) {
  IvfConfig c;
  c.nlist = nlist;
  c.nprobe = nprobe;
  c.max_iterations = 10;
  return c;
}

std::string IvfConfig::to_json() const {
  // num and flt return closures, so member can write the key first and the value after it.
  const auto num = [](std::string& out, uint64_t v) { return [&out, v] { out += std::to_string(v); }; };
  const auto flt = [](std::string& out, float v) { return [&out, v] { append_f32(out, v); }; };
  const HnswConfig& h = hnsw_config;
  std::string out = "{\n";
  member(out, 2, "nlist", false, num(out, nlist));
  member(out, 2, "nprobe", false, num(out, nprobe));
  member(out, 2, "max_iterations", false, num(out, max_iterations));
  member(out, 2, "tolerance", false, flt(out, tolerance));
  member(out, 2, "hnsw_config", true, [&] {
    out += "{\n";
    member(out, 4, "m", false, num(out, h.m));
    member(out, 4, "m_max", false, num(out, h.m_max));
    member(out, 4, "m_max0", false, num(out, h.m_max0));
    member(out, 4, "ef_construction", false, num(out, h.ef_construction));
    member(out, 4, "ef_search", false, num(out, h.ef_search));
    member(out, 4, "ml", false, flt(out, h.ml));
    member(out, 4, "use_quantization", true, [&] { out += h.use_quantization ? "true" : "false"; });
    // The closing brace is indented to line up with the member keys of the outer object.
    out += "  }";
  });
  out += '}';
  return out;
}

Result<IvfConfig> IvfConfig::from_json(std::string_view text) {
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("not valid JSON");
  // The shape of both objects is checked first, so none of the at() calls below can miss a key.
  TRELM_TRY_VOID(expect_members(j, "the configuration", {"nlist", "nprobe", "max_iterations", "tolerance", "hnsw_config"}));
  const Json& h = j.at("hnsw_config");
  TRELM_TRY_VOID(expect_members(h, "\"hnsw_config\"",
                                {"m", "m_max", "m_max0", "ef_construction", "ef_search", "ml", "use_quantization"}));
  // The config starts from the defaults, and every field is then overwritten from the file.
  IvfConfig c;
  c.nlist = TRELM_TRY(unsigned_member(j, "nlist"));
  c.nprobe = TRELM_TRY(unsigned_member(j, "nprobe"));
  c.max_iterations = TRELM_TRY(unsigned_member(j, "max_iterations"));
  c.tolerance = TRELM_TRY(float_member(j, "tolerance"));
  c.hnsw_config.m = TRELM_TRY(unsigned_member(h, "m"));
  c.hnsw_config.m_max = TRELM_TRY(unsigned_member(h, "m_max"));
  c.hnsw_config.m_max0 = TRELM_TRY(unsigned_member(h, "m_max0"));
  c.hnsw_config.ef_construction = TRELM_TRY(unsigned_member(h, "ef_construction"));
  c.hnsw_config.ef_search = TRELM_TRY(unsigned_member(h, "ef_search"));
  c.hnsw_config.ml = TRELM_TRY(float_member(h, "ml"));
  c.hnsw_config.use_quantization = TRELM_TRY(bool_member(h, "use_quantization"));
  return c;
}

}  // namespace trelm
