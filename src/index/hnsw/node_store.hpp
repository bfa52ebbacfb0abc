#pragma once
// The nodes of one graph, in arrays indexed by slot. A graph built over a store holds the records
// 0, 1, 2, ... and then slot == internal index ("dense"); a graph over a scattered subset (an IVF
// partition, or a file whose ids have gaps) keeps a slot -> id array and an id -> slot map.
//
// Layer 0 of every slot is a fixed block [count, id, id, ...] of cap0 + 1 words in one array, so a
// search walks one contiguous allocation; the few nodes above layer 0 own a block of
// level * (cap_up + 1) words for layers 1..level. Neighbour ids are slots (u32), which halves the
// lists against 64-bit ids.
//
// Each node's layer-0 count word carries the node's lock in its top bit. Insertions change a
// node's lists only under that lock. Walks read lists without it: counts and ids are written with
// release and read with acquire, so a walk that meets an id also sees the node it names stored. A
// walk beside a change may see a mix of the old and new list, which only changes which candidates
// it looks at; taking the lock to read made every walk write to the lines of the busiest nodes.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "index/hnsw/id_slot_map.hpp"

namespace trelm::hnsw {

inline constexpr uint32_t kLockBit = 0x8000'0000u;
inline constexpr uint8_t kNoNode = 0xFF;  // level byte of a slot whose node is not stored yet
// No list holds more ids than this, whatever the configuration asks for: it bounds the memory a
// configuration or a file can make a node take.
inline constexpr uint32_t kMaxLinks = 1024;
// Slots are u32 and UINT32_MAX marks an empty map entry.
inline constexpr uint64_t kMaxSlots = UINT32_MAX - 1;
// Inverse norm of a slot whose record has not been read yet.
inline constexpr float kNormUnknown = -1.0f;

class NodeStore {
 public:
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t cap0() const { return cap0_; }
  uint32_t cap_up() const { return cap_up_; }
  bool dense() const { return dense_; }

  uint64_t id_of(uint32_t s) const { return dense_ ? s : ids_[s]; }
  std::optional<uint32_t> find(uint64_t id) const {
    if (dense_) return id < size_ ? std::optional<uint32_t>(static_cast<uint32_t>(id)) : std::nullopt;
    return map_.find(id);
  }

  uint8_t level(uint32_t s) const { return levels_[s]; }
  bool is_node(uint32_t s) const { return levels_[s] != kNoNode; }
  bool has_list(uint32_t s, unsigned layer) const {
    const uint8_t l = levels_[s];
    return l != kNoNode && l >= layer;
  }

  // Word 0 is the count (on layer 0 with the lock bit), the ids follow.
  uint32_t* list(uint32_t s, unsigned layer) {
    return layer == 0 ? links0_.get() + size_t{s} * (cap0_ + 1)
                      : upper_[s].get() + size_t{layer - 1} * (cap_up_ + 1);
  }
  const uint32_t* list(uint32_t s, unsigned layer) const { return const_cast<NodeStore*>(this)->list(s, layer); }
  void prefetch_list(uint32_t s, unsigned layer) const {
    if (layer != 0) return;
    const char* p = reinterpret_cast<const char*>(list(s, 0));
    const size_t bytes = (size_t{cap0_} + 1) * sizeof(uint32_t);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 0, 3);
    __builtin_prefetch(p + bytes - 1, 0, 3);
  }
  uint32_t count(uint32_t s, unsigned layer) const { return load_word(list(s, layer)) & ~kLockBit; }
  // The caller holds the lock of s.
  void set_count(uint32_t s, unsigned layer, uint32_t n) { put_word(list(s, layer), layer == 0 ? n | kLockBit : n); }
  // A word of a list that walks may be reading: a count, or an id written under the node's lock.
  static void put_word(uint32_t* w, uint32_t v) { std::atomic_ref<uint32_t>(*w).store(v, std::memory_order_release); }
  static uint32_t load_word(const uint32_t* w) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(*w)).load(std::memory_order_acquire);
  }

  void lock(uint32_t s) {
    std::atomic_ref<uint32_t> w(list(s, 0)[0]);
    uint32_t v = w.load(std::memory_order_relaxed);
    for (;;) {
      if (!(v & kLockBit) && w.compare_exchange_weak(v, v | kLockBit, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
        return;
      __builtin_ia32_pause();
      v = w.load(std::memory_order_relaxed);
    }
  }
  void unlock(uint32_t s) {
    std::atomic_ref<uint32_t>(list(s, 0)[0]).fetch_and(~kLockBit, std::memory_order_release);
  }

  // How many layer-0 lists hold s. A list drops a node only through release_in, which refuses
  // to take away its last way in.
  void add_in(uint32_t s) { std::atomic_ref<uint32_t>(in0_[s]).fetch_add(1, std::memory_order_relaxed); }
  bool release_in(uint32_t s) {
    std::atomic_ref<uint32_t> c(in0_[s]);
    uint32_t v = c.load(std::memory_order_relaxed);
    for (;;) {
      if (v == 1) return false;
      if (v == 0) return true;  // never counted (a damaged file): nothing to keep
      if (c.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return true;
    }
  }
  void drop_in(uint32_t s) {
    std::atomic_ref<uint32_t> c(in0_[s]);
    uint32_t v = c.load(std::memory_order_relaxed);
    while (v > 0 && !c.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
  }
  // The inverse norm of the slot's record (inverse_norm of utils/distance), or kNormUnknown. Filled
  // on first use by whichever thread reads the record: every writer stores the same value.
  float inv_norm(uint32_t s) const {
    return std::atomic_ref<float>(const_cast<float&>(inv_norms_[s])).load(std::memory_order_relaxed);
  }
  void set_inv_norm(uint32_t s, float v) const {
    std::atomic_ref<float>(inv_norms_[s]).store(v, std::memory_order_relaxed);
  }
  void prefetch_norm(uint32_t s) const { __builtin_prefetch(inv_norms_.get() + s, 0, 3); }

  uint32_t in_degree(uint32_t s) const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(in0_[s])).load(std::memory_order_relaxed);
  }

  // Structure changes: the caller excludes every other user of the store.
  void reserve(uint32_t capacity);
  // Changes the ids a list can hold (every list keeps its first min(count, new cap) ids).
  void reshape(uint32_t cap0, uint32_t cap_up);
  // A new slot for id (size() < capacity()). A dense store turns sparse for an id out of sequence.
  uint32_t add_slot(uint64_t id);

  // Makes slot s a node of the given level with empty lists. s must not be reachable yet, or the
  // caller excludes every other user.
  void store_node(uint32_t s, unsigned level);
  // Raises the level of a stored node, keeping its lists (the caller excludes every other user).
  void raise_level(uint32_t s, unsigned level);

  // Bytes held by the arrays and lists.
  size_t memory_bytes() const;

 private:
  void make_sparse();

  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t cap0_ = 1;
  uint32_t cap_up_ = 1;
  bool dense_ = true;
  std::atomic<uint64_t> upper_words_{0};  // words in all upper blocks (nodes are stored in parallel)
  std::unique_ptr<uint32_t[]> links0_;
  std::unique_ptr<uint8_t[]> levels_;
  std::unique_ptr<uint32_t[]> in0_;  // in-degree on layer 0
  std::unique_ptr<float[]> inv_norms_;  // no copy of the vectors: 4 bytes per slot rank them by dot product
  std::unique_ptr<std::unique_ptr<uint32_t[]>[]> upper_;
  std::unique_ptr<uint64_t[]> ids_;  // sparse only
  IdSlotMap map_;                    // sparse only
};

}  // namespace trelm::hnsw
