/*
 * Grows, reshapes and fills the slot-indexed arrays that hold a graph's nodes. reserve reallocates
 * every per-slot array and copies the first size_ slots across. reshape rewrites the lists to new
 * per-list capacities. add_slot hands out the next slot and switches a dense store to an id array
 * and map on the first id out of sequence. store_node and raise_level allocate upper-layer blocks
 * and keep upper_words_ in step, so memory_bytes can count those blocks without walking the nodes.
 */
#include "index/hnsw/node_store.hpp"

#include <algorithm>

#include "core/large_array.hpp"

namespace trelm::hnsw {

// The store never shrinks. New slots start with level kNoNode and norm kNormUnknown, so any slot
// past size_ reads as not stored and not yet read.
void NodeStore::reserve(uint32_t capacity) {
  if (capacity <= capacity_) return;
  // Each layer-0 block is one count word followed by cap0_ ids.
  const size_t stride = size_t{cap0_} + 1;
  auto links0 = large_array<uint32_t>(size_t{capacity} * stride, 0);
  auto levels = large_array<uint8_t>(capacity, kNoNode);
  std::unique_ptr<std::unique_ptr<uint32_t[]>[]> upper(new std::unique_ptr<uint32_t[]>[capacity]);
  if (size_) std::memcpy(links0.get(), links0_.get(), size_t{size_} * stride * sizeof(uint32_t));
  if (size_) std::memcpy(levels.get(), levels_.get(), size_);
  auto in0 = large_array<uint32_t>(capacity, 0);
  if (size_) std::memcpy(in0.get(), in0_.get(), size_t{size_} * sizeof(uint32_t));
  in0_ = std::move(in0);
  auto norms = large_array<float>(capacity, kNormUnknown);
  if (size_) std::memcpy(norms.get(), inv_norms_.get(), size_t{size_} * sizeof(float));
  inv_norms_ = std::move(norms);
  // Upper blocks change owner here rather than being copied, so existing nodes keep their lists.
  for (uint32_t s = 0; s < size_; ++s) upper[s] = std::move(upper_[s]);
  if (!dense_) {
    auto ids = large_array<uint64_t>(capacity, 0);
    if (size_) std::memcpy(ids.get(), ids_.get(), size_t{size_} * sizeof(uint64_t));
    ids_ = std::move(ids);
  }
  links0_ = std::move(links0);
  levels_ = std::move(levels);
  upper_ = std::move(upper);
  capacity_ = capacity;
}

void NodeStore::reshape(uint32_t cap0, uint32_t cap_up) {
  // Both limits are clamped to at least 1, so every block has room for at least one id after its
  // count word.
  cap0 = std::max<uint32_t>(cap0, 1);
  cap_up = std::max<uint32_t>(cap_up, 1);
  if (cap0 != cap0_) {
    const size_t from = size_t{cap0_} + 1, to = size_t{cap0} + 1;
    auto links0 = large_array<uint32_t>(size_t{capacity_} * to, 0);
    for (uint32_t s = 0; s < size_; ++s) {
      const uint32_t* src = links0_.get() + s * from;
      uint32_t* dst = links0.get() + s * to;
      // The lock bit is masked off and the new count is written without it, since the caller
      // excludes every other user. For example, a count of 40 with cap0 going from 48 to 32 keeps
      // the first 32 ids.
      const uint32_t n = std::min(src[0] & ~kLockBit, cap0);
      dst[0] = n;
      std::memcpy(dst + 1, src + 1, n * sizeof(uint32_t));
    }
    links0_ = std::move(links0);
    cap0_ = cap0;
  }
  if (cap_up != cap_up_) {
    const size_t from = size_t{cap_up_} + 1, to = size_t{cap_up} + 1;
    for (uint32_t s = 0; s < size_; ++s) {
      if (!upper_[s]) continue;
      const unsigned levels = levels_[s];
      std::unique_ptr<uint32_t[]> block(new uint32_t[levels * to]());
      for (unsigned l = 0; l < levels; ++l) {
        const uint32_t* src = upper_[s].get() + l * from;
        uint32_t* dst = block.get() + l * to;
        const uint32_t n = std::min(src[0], cap_up);
        dst[0] = n;
        std::memcpy(dst + 1, src + 1, n * sizeof(uint32_t));
      }
      upper_[s] = std::move(block);
    }
    // upper_words_ is the sum of level * from over the nodes, so it scales exactly. For example, 3
    // levels at from 17 is 51 words, and 51 / 17 * 9 gives 27 words at to 9.
    upper_words_ = upper_words_.load() / from * to;
    cap_up_ = cap_up;
  }
}

// Every existing slot of a dense store has id equal to slot, so the id array and the map are
// seeded with that identity. The extra map entry leaves room for the id add_slot is about to put.
void NodeStore::make_sparse() {
  auto ids = large_array<uint64_t>(capacity_, 0);
  map_.reserve(size_ + 1);
  for (uint32_t s = 0; s < size_; ++s) {
    ids[s] = s;
    map_.put(s, s);
  }
  ids_ = std::move(ids);
  dense_ = false;
}

uint32_t NodeStore::add_slot(uint64_t id) {
  // Example: a dense store of 5 slots given id 7 maps slots 0..4 to themselves, then stores id 7
  // in slot 5.
  if (dense_ && id != size_) make_sparse();
  const uint32_t s = size_++;
  if (!dense_) {
    ids_[s] = id;
    map_.put(id, s);
  }
  return s;
}

void NodeStore::store_node(uint32_t s, unsigned level) {
  if (level > 0) {
    // The block is zero-filled, so every upper list starts with count 0. A level-0 node owns no
    // upper block at all.
    upper_[s].reset(new uint32_t[level * (size_t{cap_up_} + 1)]());
    upper_words_.fetch_add(level * (size_t{cap_up_} + 1), std::memory_order_relaxed);
  }
  levels_[s] = static_cast<uint8_t>(level);
}

void NodeStore::raise_level(uint32_t s, unsigned level) {
  const unsigned old = levels_[s];
  if (level <= old) return;
  const size_t stride = size_t{cap_up_} + 1;
  std::unique_ptr<uint32_t[]> block(new uint32_t[level * stride]());
  // The old layers are copied word for word, and the added layers stay zeroed (empty).
  if (old > 0) std::memcpy(block.get(), upper_[s].get(), old * stride * sizeof(uint32_t));
  upper_[s] = std::move(block);
  upper_words_.fetch_add((level - old) * stride, std::memory_order_relaxed);
  levels_[s] = static_cast<uint8_t>(level);
}

size_t NodeStore::memory_bytes() const {
  // Per slot the store holds cap0 + 1 layer-0 words, one in-degree word, a float norm, a level
  // byte and an upper pointer. This is charged for the full capacity, not only for the used slots.
  size_t bytes = size_t{capacity_} * ((size_t{cap0_} + 2) * sizeof(uint32_t) + sizeof(float) + 1 + sizeof(void*));
  bytes += upper_words_.load(std::memory_order_relaxed) * sizeof(uint32_t);
  if (!dense_) bytes += size_t{capacity_} * sizeof(uint64_t) + map_.memory_bytes();
  return bytes;
}

}  // namespace trelm::hnsw
