#include "core/auto_tune/auto_tuner.hpp"

#include "core/utf8.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace trelm {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and advances i, or nullopt when the
// bytes are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
  else return std::nullopt;
  if (i + static_cast<size_t>(len) > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += static_cast<size_t>(len);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const size_t at = i;
    const char32_t c = *next_code_point(line, i);  // the text was validated as a whole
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
    if (auto kb = parse_u64(tokens[1])) return static_cast<double>(*kb) / 1024.0 / 1024.0;
  }
  return DEFAULT_RAM_GB;
}

double system_ram_gb(const char* meminfo_path) {
  std::ifstream in(meminfo_path, std::ios::binary);
  if (!in) return DEFAULT_RAM_GB;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return DEFAULT_RAM_GB;
  return parse_meminfo_gb(text);
}

IndexMode select_index_mode(uint64_t count, double ram_gb) {
  if (count < AUTO_TUNE_MIN_VECTORS) return IndexMode::Flat;
  if (ram_gb < AUTO_TUNE_RAM_LIMIT_GB) return IndexMode::Sq8;
  return IndexMode::Hnsw;
}

std::string format_ram_gb(double gb) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, gb, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace trelm
