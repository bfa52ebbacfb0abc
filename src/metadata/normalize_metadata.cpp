/*
 * Turns a metadata text into compact JSON in one pass. A Reader walks the grammar recursively and
 * writes each value's compact form as it reads it. Each object's members are gathered in the Frame
 * for its nesting depth, so they can be sorted by key, repeated keys collapsed to the last
 * occurrence, and "__id__" set on the top-level object only. Frames and a scratch string live in a
 * thread-local Workspace that is reused across calls and trimmed after each one. Any grammar break
 * discards the partial output and yields an object holding only the id, while a valid document
 * that is not an object is returned as its compact value alone.
 */
#include "metadata/normalize_metadata.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metadata/json_number.hpp"
#include "core/utf8.hpp"

namespace trelm {

namespace {

// The 128th level of nesting is refused; the bound also keeps the recursive reader's stack small.
constexpr int kMaxDepth = 127;

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Encodes a code point as 1 to 4 UTF-8 bytes; read_string only passes values up to 0x10FFFF with
// surrogates already resolved. For example, 0xE9 is below 0x800 and becomes 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Buffers of one object being read: keys decoded back to back, values in compact form.
struct Frame {
  // Offsets into the frame's keys and values strings rather than pointers, since those strings
  // grow and may reallocate while members are added.
  struct Member {
    size_t key_begin, key_end, value_begin, value_end;
  };
  std::vector<Member> members;
  std::string keys, values;
};

// Kept per thread and reused, one frame per nesting level, so that a call on a short text
// allocates little more than its result.
struct Workspace {
  // The frame index equals the object's nesting depth (1 to kMaxDepth); index 0 is never used,
  // because a top-level object is read at depth 1.
  std::vector<Frame> frames = std::vector<Frame>(kMaxDepth + 1);
  std::string scratch;
  int deepest = 0;  // frames above this index have not been used since the last trim

  // One huge text must not pin its buffers for the life of the thread.
  void trim() {
    // A buffer above 1 MiB is released, and the member vector is compared by element count so that
    // its bound is also about 1 MiB. Frames above deepest were not touched by this call, so they
    // are skipped.
    constexpr size_t kKeep = size_t{1} << 20;
    for (int d = 1; d <= deepest; ++d) {
      Frame& f = frames[d];
      if (f.keys.capacity() > kKeep) std::string().swap(f.keys);
      if (f.values.capacity() > kKeep) std::string().swap(f.values);
      if (f.members.capacity() > kKeep / sizeof(Frame::Member)) std::vector<Frame::Member>().swap(f.members);
    }
    if (scratch.capacity() > kKeep) std::string().swap(scratch);
    deepest = 0;
  }
};

// Reads one JSON value and appends its compact form in the same pass; every reader returns false
// as soon as the text breaks the grammar, and the caller then discards everything written.
class Reader {
 public:
  // Holds raw pointers into text, so text must outlive the Reader.
  Reader(std::string_view text, Workspace& ws) : p_(text.data()), end_(text.data() + text.size()), ws_(ws) {}

  // A top-level object is read at depth 1 and receives the id; any other value is read at depth 0
  // and gets none. Only whitespace may follow the value, and an empty or all-space text fails.
  bool document(std::string& out, std::string_view id) {
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == '{') {
      if (!object(out, 1, &id)) return false;
    } else if (!value(out, 0)) {
      return false;
    }
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word, std::string& out) {
    // The length check comes first, so a truncated "tru" at the end of the text fails without
    // reading past end_.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out += word;
    return true;
  }

  // p_ is at a non-space character.
  bool value(std::string& out, int depth) {
    // depth is that of the enclosing container, and depth < kMaxDepth refuses to open a container
    // at level 128. For example, 127 nested arrays pass, and the 128th bracket reaches here with
    // depth 127 and fails.
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return depth < kMaxDepth && object(out, depth + 1, nullptr);
      case '[': return depth < kMaxDepth && array(out, depth + 1);
      case '"':
        ws_.scratch.clear();
        if (!read_string(ws_.scratch)) return false;
        append_escaped(out, ws_.scratch);
        return true;
      case 't': return literal("true", out);
      case 'f': return literal("false", out);
      case 'n': return literal("null", out);
      // Any other byte falls through to number, which accepts only '-' or a digit.
      default: return number(out);
    }
  }

  // Elements must be separated by exactly one comma; a trailing comma fails because value() then
  // meets ']'. An empty array is accepted only through the early check.
  bool array(std::string& out, int depth) {
    ++p_;
    out += '[';
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out += ']';
      return true;
    }
    for (;;) {
      if (!value(out, depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        out += ']';
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      out += ',';
      skip_space();
    }
  }

  // With id set, the member "__id__" is (re)placed by that string.
  bool object(std::string& out, int depth, const std::string_view* id) {
    ++p_;
    // Reusing frames[depth] is sound because nested objects use depth + 1, and a sibling at the
    // same depth starts only after this object is finished and written to out.
    Frame& f = ws_.frames[depth];
    ws_.deepest = std::max(ws_.deepest, depth);
    f.members.clear();
    f.keys.clear();
    f.values.clear();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_ || *p_ != '"') return false;
        Frame::Member& m = f.members.emplace_back();
        m.key_begin = f.keys.size();
        if (!read_string(f.keys)) return false;
        m.key_end = f.keys.size();
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
        m.value_begin = f.values.size();
        if (!value(f.values, depth)) return false;
        m.value_end = f.values.size();
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return false;
        ++p_;
        skip_space();
      }
    }
    // The id member is appended last, so its value offset is the largest. After the sort and the
    // last-wins skip, it replaces any "__id__" that appeared in the text.
    if (id) {
      Frame::Member& m = f.members.emplace_back();
      m.key_begin = f.keys.size();
      f.keys += "__id__";
      m.key_end = f.keys.size();
      m.value_begin = f.values.size();
      append_escaped(f.values, *id);
      m.value_end = f.values.size();
    }
    // The view is taken after every append to f.keys, so it stays valid during the sort and the
    // output loop.
    const std::string_view keys = f.keys;
    auto key = [keys](const Frame::Member& m) { return keys.substr(m.key_begin, m.key_end - m.key_begin); };
    // Value offsets grow with text order, so they order repeated keys by occurrence.
    std::sort(f.members.begin(), f.members.end(), [&](const Frame::Member& a, const Frame::Member& b) {
      // Keys compare as unsigned bytes. For example, {"b":1,"a":2,"b":3} sorts to a, b(1), b(3)
      // and is written as {"a":2,"b":3}.
      const int c = key(a).compare(key(b));
      return c != 0 ? c < 0 : a.value_begin < b.value_begin;
    });
    out += '{';
    bool first = true;
    for (size_t i = 0; i < f.members.size(); ++i) {
      const Frame::Member& m = f.members[i];
      if (i + 1 < f.members.size() && key(f.members[i + 1]) == key(m)) continue;  // the last one wins
      if (!first) out += ',';
      first = false;
      append_escaped(out, key(m));
      out += ':';
      out.append(f.values, m.value_begin, m.value_end - m.value_begin);
    }
    out += '}';
    return true;
  }

  // Reads exactly four hex digits of either case, most significant first, so "00e9" gives 0xE9; it
  // fails if fewer than four bytes remain.
  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      cp = cp << 4 | d;
    }
    return true;
  }

  // Decodes the string token at p_ into dst (raw UTF-8, escapes resolved).
  bool read_string(std::string& dst) {
    // The fast loop copies plain ASCII runs. It stops at a quote, a backslash, a raw control byte
    // (rejected) or a non-ASCII byte, which must form a whole valid UTF-8 sequence;
    // utf8_sequence_length returning 0 rejects it.
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      dst.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const int n = utf8_sequence_length(p_, end_);
        if (n == 0) return false;
        dst.append(p_, n);
        p_ += n;
        continue;
      }
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': dst += '"'; break;
        case '\\': dst += '\\'; break;
        case '/': dst += '/'; break;
        case 'b': dst += '\b'; break;
        case 'f': dst += '\f'; break;
        case 'n': dst += '\n'; break;
        case 'r': dst += '\r'; break;
        case 't': dst += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(dst, cp);
          break;
        }
        default: return false;
      }
    }
  }

  bool number(std::string& out) {
    // The grammar is an optional '-', an integer part with no leading zeros except a lone 0, an
    // optional fraction and an optional exponent; a leading '+' fails at is_digit.
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;

    // Digits enter the significand until one would push it past u64; from then on integer digits
    // only scale it and fraction digits are lost.
    constexpr uint64_t kCut = UINT64_MAX / 10, kCutDigit = UINT64_MAX % 10;
    uint64_t s = 0;
    bool full = false;
    int64_t exponent = 0;
    auto take = [&](char c) {
      const auto d = static_cast<uint64_t>(c - '0');
      // s * 10 + d fits in u64 exactly when s < kCut, or when s == kCut and d <= kCutDigit.
      if (!full && (s < kCut || (s == kCut && d <= kCutDigit))) {
        s = s * 10 + d;
        return true;
      }
      full = true;
      return false;
    };

    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return false;
    } else {
      for (; p_ < end_ && is_digit(*p_); ++p_) {
        // Integer digits that no longer fit each raise the exponent by one. For example,
        // 99999999999999999999 (20 nines) keeps 19 nines in s and ends with exponent 1.
        if (!take(*p_)) ++exponent;
      }
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      for (; p_ < end_ && is_digit(*p_); ++p_) {
        // Fraction digits that fit lower the exponent, so 1.25 gives s = 125 and exponent -2. Once
        // s is full, further fraction digits are dropped without changing the exponent.
        if (take(*p_)) --exponent;
      }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      bool negative_exp = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative_exp = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) return false;
      // Saturating: far beyond +-308 the outcome no longer depends on the exact exponent.
      constexpr int64_t kSaturated = int64_t{1} << 40;
      int64_t e = 0;
      for (; p_ < end_ && is_digit(*p_); ++p_) {
        if (e < kSaturated) e = e * 10 + (*p_ - '0');
      }
      exponent += negative_exp ? -e : e;
    }

    // Exact integers are printed as integer text; a negative one only when its magnitude is at
    // most 2^63. Negative zero, larger negative magnitudes, and any number with a fraction or an
    // exponent take the double path.
    if (integer && !full) {
      char buf[24];
      if (!negative) {
        out.append(buf, std::to_chars(buf, buf + sizeof buf, s).ptr);
        return true;
      }
      if (s != 0 && s <= uint64_t{1} << 63) {
        out += '-';
        out.append(buf, std::to_chars(buf, buf + sizeof buf, s).ptr);
        return true;
      }
    }
    const std::optional<double> v = json_number::from_parts(s, exponent, negative);
    // An empty result from from_parts rejects the whole document.
    if (!v) return false;
    json_number::append_double(out, *v);
    return true;
  }

  const char* p_;
  const char* end_;
  Workspace& ws_;
};

}  // namespace

std::string normalize_metadata(std::string_view text, std::string_view id) {
  std::string out;
  out.reserve(text.size() + id.size() + 16);
  // thread_local, so concurrent calls on different threads never share frames or scratch.
  thread_local Workspace ws;
  const bool valid = Reader(text, ws).document(out, id);
  // The trim runs whether or not the text was valid, so a huge invalid text also releases its
  // buffers.
  ws.trim();
  if (valid) return out;
  // Whatever was written before the failure is discarded, and the result is an object holding only
  // the escaped id.
  out.clear();
  out += "{\"__id__\":";
  append_escaped(out, id);
  out += '}';
  return out;
}

}  // namespace trelm
