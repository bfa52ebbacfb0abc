#pragma once
// The one little-endian encoder/decoder of the project (quantizer, graph and centroid files).
// Layout rules: fixed-width LE integers and floats, sequences prefixed by a u64 length,
// optionals as a 0/1 byte then the value, booleans as one 0/1 byte.
// The reader never trusts a length: every read is checked against the bytes that remain.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

static_assert(std::endian::native == std::endian::little, "trelm stores little-endian data in place");

namespace trelm {

class ByteWriter {
 public:
  template <class T>
    requires std::is_arithmetic_v<T>
  void put(T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    buf_.insert(buf_.end(), b, b + sizeof(T));
  }
  void u8(uint8_t v) { put(v); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void f32(float v) { put(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void bytes(const void* p, size_t n) {
    auto c = static_cast<const unsigned char*>(p);
    buf_.insert(buf_.end(), c, c + n);
  }
  // A u64 length, then the elements' raw little-endian bytes.
  template <class T>
    requires std::is_arithmetic_v<T>
  void seq(std::span<const T> v) {
    u64(v.size());
    bytes(v.data(), v.size() * sizeof(T));
  }
  void reserve(size_t n) { buf_.reserve(n); }
  const std::vector<unsigned char>& data() const { return buf_; }
  std::vector<unsigned char> take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<unsigned char> buf_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const unsigned char> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  template <class T>
    requires std::is_arithmetic_v<T>
  std::optional<T> get() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::optional<uint8_t> u8() { return get<uint8_t>(); }
  std::optional<uint16_t> u16() { return get<uint16_t>(); }
  std::optional<uint32_t> u32() { return get<uint32_t>(); }
  std::optional<uint64_t> u64() { return get<uint64_t>(); }
  std::optional<float> f32() { return get<float>(); }
  std::optional<bool> boolean() {
    auto b = u8();
    if (!b || *b > 1) return std::nullopt;
    return *b == 1;
  }
  // A u64 element count that must fit in what remains, given each element's minimum encoded size.
  std::optional<uint64_t> length(size_t min_element_bytes) {
    auto n = u64();
    if (!n) return std::nullopt;
    if (min_element_bytes && *n > remaining() / min_element_bytes) return std::nullopt;
    return n;
  }
  // A length-prefixed sequence of arithmetic values, bounded by the remaining bytes.
  template <class T>
    requires std::is_arithmetic_v<T>
  std::optional<std::vector<T>> seq() {
    auto n = length(sizeof(T));
    if (!n) return std::nullopt;
    std::vector<T> v(*n);
    std::memcpy(v.data(), data_.data() + pos_, *n * sizeof(T));
    pos_ += *n * sizeof(T);
    return v;
  }
  std::optional<std::span<const unsigned char>> raw(size_t n) {
    if (remaining() < n) return std::nullopt;
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const unsigned char> data_;
  size_t pos_ = 0;
};

}  // namespace trelm
