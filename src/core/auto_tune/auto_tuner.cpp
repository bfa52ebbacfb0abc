/*
 * Reads total memory from meminfo-style text and picks an index mode from the vector count and
 * RAM. system_ram_gb loads the file, and parse_meminfo_gb finds the first MemTotal line whose
 * second whitespace-separated token is a plain decimal, then divides its kilobytes by 1024 twice.
 * Any unreadable, invalid or unmatched input yields DEFAULT_RAM_GB. select_index_mode compares the
 * figure with fixed thresholds, and format_ram_gb prints it.
 */
#include "core/auto_tune/auto_tuner.hpp"

#include "core/utf8.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace trelm {

namespace {

// The Unicode White_Space code points, so tokens split on any Unicode space, carriage return
// included, and not only on ASCII ones.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// For example, "MemTotal:   16384 kB" gives "MemTotal:", "16384" and "kB". start holds the byte
// offset of the current token, or npos between tokens, and each token is a view into line.
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  const char* p = line.data();
  const char* const end = p + line.size();
  size_t start = std::string_view::npos;
  while (p < end) {
    const size_t at = static_cast<size_t>(p - line.data());
    const char32_t c = *next_code_point(p, end);  // the text was validated as a whole
    if (is_unicode_space(c)) {
      if (start != std::string_view::npos) tokens.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(line.substr(start));
  return tokens;
}

std::optional<uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rejects before overflowing: v*10+digit fits only while v <= (UINT64_MAX - digit) / 10, so
    // "18446744073709551616" returns nullopt instead of wrapping.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

double parse_meminfo_gb(std::string_view text) {
  if (!is_valid_utf8(text)) return DEFAULT_RAM_GB;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.starts_with("MemTotal:")) continue;
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 2) continue;
    // For example, 16384000 kB / 1024 / 1024 = 15.625. The unit token is not checked, and a value
    // that does not parse moves the search on to any later MemTotal line.
    if (auto kb = parse_u64(tokens[1])) return static_cast<double>(*kb) / 1024.0 / 1024.0;
  }
  return DEFAULT_RAM_GB;
}

double system_ram_gb(const char* meminfo_path) {
  std::ifstream in(meminfo_path, std::ios::binary);
  if (!in) return DEFAULT_RAM_GB;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() catches a read error; an empty file parses to the default.
  if (in.bad()) return DEFAULT_RAM_GB;
  return parse_meminfo_gb(text);
}

IndexMode select_index_mode(uint64_t count, double ram_gb) {
  // The order matters: a count below the minimum stays Flat whatever the RAM, and only above it
  // does RAM choose between Sq8 and Hnsw.
  if (count < AUTO_TUNE_MIN_VECTORS) return IndexMode::Flat;
  if (ram_gb < AUTO_TUNE_RAM_LIMIT_GB) return IndexMode::Sq8;
  return IndexMode::Hnsw;
}

std::string format_ram_gb(double gb) {
  char buf[400];
  // Writes the shortest fixed notation that reads back exactly, so 15.625 becomes "15.625" and
  // 16.0 becomes "16"; 400 bytes exceed the longest fixed form of any double.
  auto r = std::to_chars(buf, buf + sizeof buf, gb, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace trelm
