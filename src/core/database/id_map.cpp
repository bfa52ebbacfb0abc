/*
 * Keeps both directions of the map in step: assign remembers an id's previous index when the id
 * moves, and takes an index away from a former owner; remove hands back the current and earlier
 * indexes.
 */
#include "core/database/id_map.hpp"

namespace trelm {

void IdMap::assign(const std::string& id, uint64_t index) {
  auto [it, inserted] = id_to_index_.try_emplace(id, index);
  // Reassigning an id to a different index keeps the old one in earlier_, so remove returns both;
  // the same index again records nothing.
  if (!inserted && it->second != index) {
    earlier_[id].push_back(it->second);
    it->second = index;
  }
  if (const std::string* old = id_of(index); old && *old != id) {
    // The index was someone else's (only after damage): that id no longer owns it.
    auto o = id_to_index_.find(*old);
    if (o != id_to_index_.end() && o->second == index) id_to_index_.erase(o);
  }
  if (index >= index_to_id_.size()) index_to_id_.resize(index + 1);
  index_to_id_[index] = id;
  live_.insert(index);
}

std::vector<uint64_t> IdMap::remove(std::string_view id) {
  std::vector<uint64_t> removed;
  auto it = id_to_index_.find(id);
  if (it == id_to_index_.end()) return removed;
  removed.push_back(it->second);
  id_to_index_.erase(it);
  if (auto e = earlier_.find(id); e != earlier_.end()) {
    removed.insert(removed.end(), e->second.begin(), e->second.end());
    earlier_.erase(e);
  }
  for (uint64_t index : removed) {
    // An earlier index may now belong to another id, so only slots still naming this id are
    // cleared and dropped from live_.
    if (const std::string* mapped = id_of(index); mapped && *mapped == id) {
      index_to_id_[index] = std::string();
      live_.erase(index);
    }
  }
  return removed;
}

std::vector<std::string> IdMap::ids() const {
  std::vector<std::string> out;
  out.reserve(id_to_index_.size());
  for (const auto& [id, index] : id_to_index_) out.push_back(id);
  return out;
}

}  // namespace trelm
