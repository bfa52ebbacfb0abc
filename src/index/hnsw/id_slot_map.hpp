#pragma once
// Internal index -> storage slot, for graphs whose ids are not simply 0, 1, 2, ... (an IVF
// partition holds a scattered subset of the records). Open addressing with linear probing:
// 16 bytes a slot at most half full, no per-entry allocation.
#include <cstdint>
#include <optional>
#include <vector>

namespace trelm::hnsw {

class IdSlotMap {
 public:
  std::optional<uint32_t> find(uint64_t id) const {
    if (entries_.empty()) return std::nullopt;
    for (size_t i = bucket(id);; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.slot == kEmpty) return std::nullopt;
      if (e.id == id) return e.slot;
    }
  }
  // Adds or replaces the slot of id.
  void put(uint64_t id, uint32_t slot) {
    if (2 * (used_ + 1) > entries_.size()) grow();
    for (size_t i = bucket(id);; i = (i + 1) & mask_) {
      Entry& e = entries_[i];
      if (e.slot == kEmpty) {
        e = {id, slot};
        ++used_;
        return;
      }
      if (e.id == id) {
        e.slot = slot;
        return;
      }
    }
  }
  void reserve(size_t n) {
    while (2 * n > entries_.size()) grow();
  }
  size_t size() const { return used_; }
  size_t memory_bytes() const { return entries_.capacity() * sizeof(Entry); }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Entry {
    uint64_t id;
    uint32_t slot;
  };
  size_t bucket(uint64_t id) const {
    // splitmix64 finaliser: consecutive ids spread over the whole table
    id ^= id >> 30;
    id *= 0xbf58476d1ce4e5b9ULL;
    id ^= id >> 27;
    id *= 0x94d049bb133111ebULL;
    id ^= id >> 31;
    return static_cast<size_t>(id) & mask_;
  }
  void grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(old.empty() ? 16 : old.size() * 2, Entry{0, kEmpty});
    mask_ = entries_.size() - 1;
    used_ = 0;
    for (const Entry& e : old)
      if (e.slot != kEmpty) put(e.id, e.slot);
  }

  std::vector<Entry> entries_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

}  // namespace trelm::hnsw
