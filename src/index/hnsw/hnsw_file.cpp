// The graph file: u64 node count, the nodes (key, id, level, list count, then each list as a u64
// length and u64 ids, layer 0 first), the entry point as an optional u64, the top level, and the
// configuration in field order. Little-endian, no header, no checksum.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/file_io.hpp"
#include "core/le_codec.hpp"
#include "index/hnsw/hnsw_graph.hpp"
#include "index/hnsw/hnsw_index.hpp"

namespace trelm {

using hnsw::Graph;
using hnsw::NodeStore;

namespace {

constexpr size_t kConfigBytes = 6 * 8 + 4 + 1;  // top level, five u64 parameters, ml, flag
constexpr size_t kReserveLimit = size_t{1} << 20;

Error eof() { return Error("io error: unexpected end of file"); }

// Where one node entry's lists start, as found by the first pass.
struct EntryInfo {
  uint64_t key;
  uint64_t level;
  uint64_t lists;
  size_t lists_at;
};

struct Parsed {
  std::vector<EntryInfo> entries;
  std::optional<uint64_t> entry_point;
  uint64_t max_level = 0;
  HnswConfig config;
};

// First pass: checks that the bytes decode, without trusting any count for an allocation.
Result<Parsed> parse(std::span<const unsigned char> bytes) {
  ByteReader r(bytes);
  Parsed p;
  const auto n = r.u64();
  if (!n) return fail(eof());
  p.entries.reserve(std::min<uint64_t>(*n, kReserveLimit / sizeof(EntryInfo)));
  for (uint64_t i = 0; i < *n; ++i) {
    const auto key = r.u64(), id = r.u64(), level = r.u64(), lists = r.u64();
    if (!lists) return fail(eof());
    (void)id;  // the key is the node's identity; the copy inside the node is not read
    EntryInfo e{*key, *level, *lists, r.position()};
    for (uint64_t l = 0; l < *lists; ++l) {
      const auto len = r.u64();
      if (!len || *len > r.remaining() / 8 || !r.raw(*len * 8)) return fail(eof());
    }
    p.entries.push_back(e);
  }
  const auto tag = r.u8();
  if (!tag) return fail(eof());
  if (*tag > 1) return fail("tag for enum is not valid, found " + std::to_string(*tag));
  if (*tag == 1) {
    const auto ep = r.u64();
    if (!ep) return fail(eof());
    p.entry_point = *ep;
  }
  if (r.remaining() < kConfigBytes) return fail(eof());
  p.max_level = *r.u64();
  p.config.m = *r.u64();
  p.config.m_max = *r.u64();
  p.config.m_max0 = *r.u64();
  p.config.ef_construction = *r.u64();
  p.config.ef_search = *r.u64();
  p.config.ml = *r.f32();
  const uint8_t flag = *r.u8();
  if (flag > 1) return fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(flag));
  p.config.use_quantization = flag == 1;
  // A configuration that decodes may still be one no graph works with (a zero-filled file gives
  // limits of 0, under which inserted records get no links).
  TRELM_TRY_VOID(p.config.validate());
  return p;
}

// Lists a node entry holds in memory: layers 0..level, no more than the file gives, at least one.
unsigned kept_lists(const EntryInfo& e) {
  const uint64_t n = std::min(e.lists, std::min(e.level, HNSW_LEVEL_CAP) + 1);
  return static_cast<unsigned>(std::max<uint64_t>(n, 1));
}

Result<std::unique_ptr<Graph>> build(std::span<const unsigned char> bytes, Parsed& p) {
  // Keys ascending; of repeated keys the last entry wins.
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(p.entries.size());
  for (size_t i = 0; i < p.entries.size(); ++i) order.push_back({p.entries[i].key, i});
  std::sort(order.begin(), order.end());
  std::vector<uint64_t> keys;
  std::vector<size_t> winner;  // entry index of each slot
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1].first == order[i].first) continue;
    keys.push_back(order[i].first);
    winner.push_back(order[i].second);
  }
  order = {};
  if (keys.size() > hnsw::kMaxSlots) return fail("HNSW graph too large: " + std::to_string(keys.size()) + " nodes");
  const uint32_t count = static_cast<uint32_t>(keys.size());
  const bool dense = count == 0 || keys.back() == count - 1;
  const auto slot_of = [&](uint64_t id) -> std::optional<uint32_t> {
    if (dense) return id < count ? std::optional<uint32_t>(static_cast<uint32_t>(id)) : std::nullopt;
    auto it = std::lower_bound(keys.begin(), keys.end(), id);
    if (it == keys.end() || *it != id) return std::nullopt;
    return static_cast<uint32_t>(it - keys.begin());
  };

  // List capacities: the configured limits, or the longest list read when that is more. A file
  // whose counts would make the arrays far larger than itself gets smaller lists instead.
  auto g = std::make_unique<Graph>(p.config);
  uint64_t longest0 = 0, longest_up = 0, upper_lists = 0;
  for (uint32_t s = 0; s < count; ++s) {
    const EntryInfo& e = p.entries[winner[s]];
    ByteReader r(bytes.subspan(e.lists_at));
    const unsigned lists = kept_lists(e);
    for (unsigned l = 0; l < lists && l < e.lists; ++l) {
      const uint64_t len = *r.u64();
      r.raw(len * 8);
      (l == 0 ? longest0 : longest_up) = std::max(l == 0 ? longest0 : longest_up, len);
    }
    upper_lists += lists - 1;
  }
  const auto footprint = [&](uint64_t c0, uint64_t cu) {
    const uint64_t per_slot = (c0 + 2) * 4 + 1 + sizeof(void*) + (dense ? 0 : 8 + 32);
    return uint64_t{count} * per_slot + upper_lists * (cu + 1) * 4;
  };
  const uint64_t budget = 8 * uint64_t{bytes.size()} + (uint64_t{1} << 20);
  uint64_t cap0 = std::min<uint64_t>(std::max<uint64_t>({g->lim0, longest0, 1}), hnsw::kMaxLinks);
  uint64_t cap_up = std::min<uint64_t>(std::max<uint64_t>({g->lim_up, longest_up, 1}), hnsw::kMaxLinks);
  if (footprint(cap0, cap_up) > budget) {
    cap0 = std::clamp<uint64_t>(longest0, 1, cap0);
    cap_up = std::clamp<uint64_t>(longest_up, 1, cap_up);
  }
  while (footprint(cap0, cap_up) > budget && (cap0 > 1 || cap_up > 1)) {
    cap0 = std::max<uint64_t>(cap0 / 2, 1);
    cap_up = std::max<uint64_t>(cap_up / 2, 1);
  }

  NodeStore& ns = g->nodes;
  ns.reshape(static_cast<uint32_t>(cap0), static_cast<uint32_t>(cap_up));
  ns.reserve(count);
  for (uint32_t s = 0; s < count; ++s) {
    ns.add_slot(keys[s]);
    ns.store_node(s, kept_lists(p.entries[winner[s]]) - 1);
  }

  // Lists keep their order; ids that name no node, repeats, self-links, nodes below the layer and
  // ids past the capacity are dropped.
  std::vector<uint32_t> seen(count, 0);
  uint32_t stamp = 0;
  for (uint32_t s = 0; s < count; ++s) {
    const EntryInfo& e = p.entries[winner[s]];
    ByteReader r(bytes.subspan(e.lists_at));
    const unsigned lists = ns.level(s) + 1u;
    for (unsigned l = 0; l < lists && l < e.lists; ++l) {
      const uint64_t len = *r.u64();
      uint32_t* list = ns.list(s, l);
      const uint32_t cap = l == 0 ? ns.cap0() : ns.cap_up();
      uint32_t kept = 0;
      ++stamp;
      for (uint64_t i = 0; i < len; ++i) {
        const auto t = slot_of(*r.u64());
        if (!t || *t == s || ns.level(*t) < l || seen[*t] == stamp || kept == cap) continue;
        seen[*t] = stamp;
        list[1 + kept++] = *t;
      }
      list[0] = kept;
      if (l == 0)
        for (uint32_t i = 0; i < kept; ++i) ns.add_in(list[1 + i]);
    }
  }

  // The entry point must be a node, and the descent starts at its level.
  std::optional<uint32_t> entry;
  if (p.entry_point) entry = slot_of(*p.entry_point);
  if (!entry && count > 0) {
    uint32_t best = 0;
    for (uint32_t s = 1; s < count; ++s)
      if (ns.level(s) > ns.level(best)) best = s;
    entry = best;
  }
  if (entry) {
    g->has_entry = true;
    g->entry = *entry;
    g->max_level = ns.level(*entry);
  }
  g->present = count;
  if (!dense) {
    uint64_t below = 0;
    while (below < count && keys[below] == below) ++below;
    g->sparse_complete_below = below;
  }
  g->changed = false;
  return g;
}

}  // namespace

std::vector<unsigned char> HnswIndex::to_bytes() const {
  const Graph& g = *g_;
  std::shared_lock shared(g.structure);
  bool has_entry;
  uint32_t entry;
  uint64_t max_level;
  {
    std::lock_guard lock(g.entry_mutex);
    has_entry = g.has_entry;
    entry = g.entry;
    max_level = g.max_level;
  }
  const NodeStore& ns = g.nodes;
  std::vector<uint32_t> order;
  order.reserve(ns.size());
  for (uint32_t s = 0; s < ns.size(); ++s)
    if (ns.is_node(s)) order.push_back(s);
  if (!ns.dense())
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ns.id_of(a) < ns.id_of(b); });

  size_t size = 8 + 1 + (has_entry ? 8 : 0) + kConfigBytes;
  uint32_t longest = 0;
  for (uint32_t s : order) {
    size += 32;
    for (unsigned l = 0; l <= ns.level(s); ++l) {
      size += 8 + 8 * size_t{ns.count(s, l)};
      longest = std::max(longest, ns.count(s, l));
    }
  }
  ByteWriter w;
  w.reserve(size);
  w.u64(order.size());
  std::vector<uint64_t> ids(longest);
  for (uint32_t s : order) {
    const uint64_t id = ns.id_of(s);
    w.u64(id);
    w.u64(id);
    w.u64(ns.level(s));
    w.u64(ns.level(s) + 1u);
    for (unsigned l = 0; l <= ns.level(s); ++l) {
      const uint32_t n = ns.count(s, l);
      const uint32_t* list = ns.list(s, l);
      for (uint32_t i = 0; i < n; ++i) ids[i] = ns.id_of(list[1 + i]);
      w.seq<uint64_t>(std::span<const uint64_t>(ids.data(), n));
    }
  }
  w.u8(has_entry ? 1 : 0);
  if (has_entry) w.u64(ns.id_of(entry));
  w.u64(max_level);
  w.u64(g.config.m);
  w.u64(g.config.m_max);
  w.u64(g.config.m_max0);
  w.u64(g.config.ef_construction);
  w.u64(g.config.ef_search);
  w.f32(g.config.ml);
  w.boolean(g.config.use_quantization);
  return w.take();
}

Result<HnswIndex> HnswIndex::from_bytes(std::span<const unsigned char> bytes) {
  // Every allocation below is bounded by the size of the bytes, but the bytes may still be more
  // than the machine can hold twice over.
  try {
    auto parsed = TRELM_TRY(parse(bytes));
    auto graph = TRELM_TRY(build(bytes, parsed));
    return HnswIndex(std::move(graph));
  } catch (const std::bad_alloc&) {
    return fail("out of memory decoding " + std::to_string(bytes.size()) + " bytes");
  }
}

std::optional<HnswIndex> HnswIndex::load(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "hnsw.graph";
  // Missing, a directory or unreadable: no graph, and nothing to say about it. A link, a FIFO or
  // a device in its place is damage.
  auto bytes = read_whole_file(path);
  if (!bytes) {
    const bool damage = bytes.error().os_code() == ELOOP || bytes.error().message() == NOT_A_REGULAR_FILE;
    if (damage) warn_line("Failed to load HNSW graph: " + bytes.error().message());
    return std::nullopt;
  }
  auto graph = from_bytes(*bytes);
  if (!graph) {
    warn_line("Failed to load HNSW graph: " + graph.error().message());
    return std::nullopt;
  }
  return std::move(*graph);
}

Result<void> HnswIndex::save(const std::filesystem::path& file) {
  const auto bytes = to_bytes();
  TRELM_TRY_VOID(write_file_atomically(file, bytes));
  mark_saved();
  return {};
}

void HnswIndex::mark_saved() { g_->changed.store(false, std::memory_order_relaxed); }

}  // namespace trelm
