// The ivf/ directory of a database: config.json (the IvfConfig as JSON), centroids.bin (u64
// centroid count, then per centroid a u64 length and its f32 values) and partitions/part_{i}.graph
// (one graph file per partition, i from 0).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/le_codec.hpp"
#include "core/pool_order.hpp"
#include "index/ivf/ivf_index.hpp"

namespace trelm {

namespace {

namespace fs = std::filesystem;

// No configuration we write comes near this; a larger file is not one of ours.
constexpr size_t kConfigFileLimit = 64 * 1024;

fs::path partition_file(const fs::path& dir, uint64_t p) { return dir / ("part_" + std::to_string(p) + ".graph"); }

std::string where(uint64_t p) { return "ivf/partitions/part_" + std::to_string(p) + ".graph"; }

Result<void> ensure_directory(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail_os(ec.value());
  return {};
}

std::vector<unsigned char> centroid_bytes(std::span<const float> centroids, uint64_t count, uint64_t dim) {
  ByteWriter w;
  w.reserve(8 + count * (8 + 4 * dim));
  w.u64(count);
  for (uint64_t c = 0; c < count; ++c) w.seq<float>(centroids.subspan(c * dim, dim));
  return w.take();
}

// The whole file; at most `limit` bytes are accepted. ENOENT stays recognisable in os_code().
Result<std::vector<unsigned char>> read_file(const fs::path& path, size_t limit = SIZE_MAX) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail_os(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return fail("file too large: " + std::to_string(st.st_size) + " bytes");
  }
  std::vector<unsigned char> bytes;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {  // a damaged size, say a hole past the end: not one of ours
    ::close(fd);
    return fail("file too large: " + std::to_string(st.st_size) + " bytes");
  }
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int e = errno;
      ::close(fd);
      return fail_os(e);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

struct Centroids {
  uint64_t count = 0;
  std::vector<float> values;
};

Result<Centroids> parse_centroids(std::span<const unsigned char> bytes, uint64_t nlist, uint64_t dim) {
  ByteReader r(bytes);
  const auto count = r.u64();
  if (!count) return fail("ends early");
  if (*count != 0 && *count != nlist)
    return fail("holds " + std::to_string(*count) + " centroids, expected 0 or " + std::to_string(nlist));
  const uint64_t expected = 8 + *count * (8 + 4 * dim);  // nlist and dim are bounded: no overflow
  if (bytes.size() != expected)
    return fail("is " + std::to_string(bytes.size()) + " bytes, expected " + std::to_string(expected));
  Centroids out{*count, std::vector<float>(*count * dim)};
  for (uint64_t c = 0; c < *count; ++c) {
    const uint64_t length = *r.u64();
    if (length != dim)
      return fail("centroid " + std::to_string(c) + " has " + std::to_string(length) + " components, expected " +
                  std::to_string(dim));
    const auto raw = *r.raw(dim * 4);
    std::memcpy(out.values.data() + c * dim, raw.data(), raw.size());
    // A NaN or infinite centroid draws every query and every record to one partition or none.
    const float* v = out.values.data() + c * dim;
    if (!std::all_of(v, v + dim, [](float x) { return std::isfinite(x); }))
      return fail("centroid " + std::to_string(c) + " holds a value that is not finite");
  }
  return out;
}

// The node keys of a graph file that HnswIndex::from_bytes accepted.
std::vector<uint64_t> graph_keys(std::span<const unsigned char> bytes) {
  ByteReader r(bytes);
  const uint64_t n = r.u64().value_or(0);
  std::vector<uint64_t> keys;
  keys.reserve(std::min<uint64_t>(n, bytes.size() / 40));
  for (uint64_t i = 0; i < n; ++i) {
    const auto key = r.u64();
    r.u64();
    r.u64();
    const auto lists = r.u64();
    if (!key || !lists) break;
    for (uint64_t l = 0; l < *lists; ++l) {
      const auto len = r.u64();
      if (!len || *len > r.remaining() / 8) return keys;
      r.raw(*len * 8);
    }
    keys.push_back(*key);
  }
  return keys;
}

struct LoadedPartition {
  std::optional<HnswIndex> graph;
  std::vector<uint64_t> keys;
  std::string error;
};

}  // namespace

bool IvfIndex::changed() const {
  if (config_changed_ || centroids_changed_) return true;
  return std::any_of(partitions_.begin(), partitions_.end(), [](const HnswIndex& g) { return g.changed(); });
}

Result<void> IvfIndex::save(const fs::path& db_dir) {
  const fs::path ivf = db_dir / "ivf", parts = ivf / "partitions";
  TRELM_TRY_VOID(ensure_directory(ivf));
  TRELM_TRY_VOID(ensure_directory(parts));
  if (config_changed_) {
    const std::string json = config_.to_json();
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(json.data()), json.size());
    if (auto w = write_file_atomically(ivf / "config.json", bytes); !w)
      return fail(std::move(w.error()).context("Failed to write IVF config"));
    config_changed_ = false;
  }
  if (centroids_changed_) {
    const uint64_t count = trained_ ? partitions_.size() : 0;
    if (auto w = write_file_atomically(ivf / "centroids.bin", centroid_bytes(centroids_, count, dim_)); !w)
      return fail(std::move(w.error()).context("Failed to write IVF centroids"));
    centroids_changed_ = false;
  }
  // A partition that cannot be written keeps its changed mark and is tried again next time.
  pool_for(size_t{0}, partitions_.size(), [&](size_t p) {
    if (partitions_[p].changed()) (void)partitions_[p].save(partition_file(parts, p));
  });
  return {};
}

std::optional<IvfIndex> IvfIndex::load(const fs::path& db_dir, uint64_t dimension) {
  const fs::path ivf = db_dir / "ivf", parts = ivf / "partitions";
  const auto damaged = [](const std::string& reason) -> std::optional<IvfIndex> {
    warn_line("Failed to load IVF index: " + reason);
    return std::nullopt;
  };

  auto config_text = read_file(ivf / "config.json", kConfigFileLimit);
  if (!config_text) {
    const int code = config_text.error().os_code();
    if (code == ENOENT || code == ENOTDIR) return std::nullopt;  // never saved here
    return damaged("ivf/config.json: " + config_text.error().message());
  }
  auto config = IvfConfig::from_json(std::string_view(reinterpret_cast<const char*>(config_text->data()), config_text->size()));
  if (!config) return damaged("ivf/config.json: " + config.error().message());
  const uint64_t nlist = config->nlist;
  if (nlist > IVF_MAX_NLIST)
    return damaged("ivf/config.json: nlist " + std::to_string(nlist) + " is above " + std::to_string(IVF_MAX_NLIST));
  // configure_ivf refuses it: an index that probes nothing would answer every search with nothing.
  if (config->nprobe == 0) return damaged("ivf/config.json: nprobe is 0");

  // Never more than nlist full centroids: a larger file is refused before it is read.
  auto centroid_file = read_file(ivf / "centroids.bin", 8 + nlist * (8 + 4 * dimension));
  if (!centroid_file) return damaged("ivf/centroids.bin: " + centroid_file.error().message());
  auto centroids = parse_centroids(*centroid_file, nlist, dimension);
  if (!centroids) return damaged("ivf/centroids.bin " + centroids.error().message());
  centroid_file = {};
  const bool trained = centroids->count > 0;

  std::vector<LoadedPartition> loaded(nlist);
  pool_for(uint64_t{0}, nlist, [&](uint64_t p) {
    LoadedPartition& out = loaded[p];
    auto bytes = read_file(partition_file(parts, p));
    if (!bytes) {
      out.error = bytes.error().message();
    } else if (auto g = HnswIndex::from_bytes(*bytes); !g) {
      out.error = g.error().message();
    } else if (g->config() != config->hnsw_config) {
      out.error = "graph parameters differ from ivf/config.json";
    } else {
      out.keys = graph_keys(*bytes);
      out.graph.emplace(std::move(*g));
    }
  });

  // Population places every record once, in order from 0, so together the partitions hold each of
  // 0 .. T-1 exactly once; anything else is not a set of files this index wrote together.
  uint64_t total = 0;
  for (uint64_t p = 0; p < nlist; ++p) {
    if (!loaded[p].error.empty()) return damaged(where(p) + ": " + loaded[p].error);
    total += loaded[p].keys.size();
  }
  if (!trained && total > 0) return damaged("partitions hold records but there are no centroids");
  std::vector<uint32_t> member_of(total, kUnplaced);
  for (uint64_t p = 0; p < nlist; ++p)
    for (uint64_t id : loaded[p].keys) {
      if (id >= total) return damaged(where(p) + ": record " + std::to_string(id) + " is beyond the " +
                                      std::to_string(total) + " records the partitions hold");
      if (member_of[id] != kUnplaced) return damaged(where(p) + ": record " + std::to_string(id) + " is held twice");
      member_of[id] = static_cast<uint32_t>(p);
    }

  IvfIndex index(*config);
  index.partitions_.clear();
  for (auto& l : loaded) index.partitions_.push_back(std::move(*l.graph));
  index.trained_ = trained;
  index.dim_ = trained ? dimension : 0;
  index.centroids_ = std::move(centroids->values);
  index.member_of_ = std::move(member_of);
  index.placed_below_ = total;
  index.config_changed_ = false;
  index.centroids_changed_ = false;
  return index;
}

}  // namespace trelm
