#pragma once
// External string ids <-> internal indexes, plus the set of live indexes that searches consult.
// An id added twice in one call keeps every one of its indexes, so deleting it removes them all.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/live_set.hpp"

namespace trelm {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class IdMap {
 public:
  const uint64_t* find(std::string_view id) const {
    auto it = id_to_index_.find(id);
    return it == id_to_index_.end() ? nullptr : &it->second;
  }
  const std::string* id_of(uint64_t index) const { return live_.contains(index) ? &index_to_id_[index] : nullptr; }
  // Starts fetching the id of index, for a caller about to resolve several scattered indexes.
  void prefetch(uint64_t index) const {
    if (index < index_to_id_.size()) __builtin_prefetch(&index_to_id_[index]);
  }
  // Room for `extra` more ids, taken only for a large batch: growing a little at every small call
  // would rehash each time.
  void reserve(size_t extra) {
    if (extra < 64 || extra < size() / 4) return;
    id_to_index_.reserve(id_to_index_.size() + extra);
    index_to_id_.reserve(index_to_id_.size() + extra);  // indexes are handed out in sequence
  }
  // id -> index (replacing), index -> id (replacing).
  void assign(const std::string& id, uint64_t index);
  // Forgets the id; returns every index it was mapped to (empty when unknown).
  std::vector<uint64_t> remove(std::string_view id);

  std::vector<std::string> ids() const;
  size_t size() const { return id_to_index_.size(); }
  const LiveSet& live() const { return live_; }

 private:
  std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>> id_to_index_;
  // By index: indexes are the store's record numbers, dense and bounded by its count, and a
  // search resolves each hit here (a hash map cost a cache miss or two per hit). The index is
  // mapped exactly when live_ holds it.
  std::vector<std::string> index_to_id_;
  // Earlier indexes of ids that were assigned more than once.
  std::unordered_map<std::string, std::vector<uint64_t>, StringHash, std::equal_to<>> earlier_;
  LiveSet live_;
};

}  // namespace trelm
