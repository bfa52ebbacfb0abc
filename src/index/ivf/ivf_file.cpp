// The ivf/ directory of a database: config.json (the IvfConfig as JSON), centroids.bin (u64
// centroid count, then per centroid a u64 length and its f32 values) and partitions/part_{i}.graph
// (one graph file per partition, i from 0).
//
// The files hold one index only together: centroids of one training beside partitions of another
// lose most records to the wrong partitions. So a save never changes ivf/ file by file. It builds
// the whole set in ivf.new/ (files that did not change are hard links to the current ones), syncs
// it, and exchanges the two directories in one rename; whatever the moment of a crash, ivf/ is
// the complete old set or the complete new one. Where the file system cannot exchange, ivf/ is
// first renamed to ivf.old/ and an open that finds ivf.old/ without a complete set at ivf puts it
// back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "core/console.hpp"
#include "core/directories.hpp"
#include "core/file_io.hpp"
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
  return make_directories(dir);
}

// Where a save builds the next set, and where the set in force waits while it is put aside.
fs::path next_set(const fs::path& db_dir) { return db_dir / "ivf.new"; }
fs::path set_aside(const fs::path& db_dir) { return db_dir / "ivf.old"; }

// Renames the set left aside back to ivf/; 0, or the errno of the failure.
int put_back(const fs::path& aside, const fs::path& ivf) {
  if (ivf_save_fault_hook && ivf_save_fault_hook(IvfSaveStep::PutBack, 0) != IvfSaveFault::None) return EIO;
  return ::rename(aside.c_str(), ivf.c_str()) == 0 ? 0 : errno;
}

// The whole file; at most `limit` bytes are accepted. ENOENT stays recognisable in os_code().
Result<std::vector<unsigned char>> read_file(const fs::path& path, uint64_t limit = UINT64_MAX) {
  return read_whole_file(path, [limit](uint64_t size) -> Result<void> {
    if (size <= limit) return {};
    return fail("file too large: " + std::to_string(size) + " bytes");
  });
}

bool is_kind(const fs::path& path, mode_t kind) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Whether ivf holds every file load reads, as a save puts them in force: a directory itself (a
// link is not ours to trust) with the configuration, the centroids and the graph file of each
// partition the configuration names. Their contents are for load to judge.
bool complete_set(const fs::path& ivf) {
  if (!is_kind(ivf, S_IFDIR) || !is_kind(ivf / "config.json", S_IFREG) || !is_kind(ivf / "centroids.bin", S_IFREG) ||
      !is_kind(ivf / "partitions", S_IFDIR))
    return false;
  const auto text = read_file(ivf / "config.json", kConfigFileLimit);
  if (!text) return false;
  const auto config = IvfConfig::from_json(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!config || config->nlist > IVF_MAX_NLIST) return false;
  for (uint64_t p = 0; p < config->nlist; ++p)
    if (!is_kind(partition_file(ivf / "partitions", p), S_IFREG)) return false;
  return true;
}

// Leaves ivf/ as the one set in force: a set put aside by a save that died between its two
// renames goes back in place, and what an unfinished save left behind is removed. Removals are
// best effort: a leftover that stays is removed next time.
// A set left aside is removed only once a complete set stands at ivf; until it can be put back
// it may be the only set there is, so it stays, and the error of the rename is returned. The
// rename replaces an empty directory (it holds nothing) and nothing else: whatever else stands at
// ivf, a file, a link or a set missing files, may be the user's and stays for the user to move.
Result<void> settle_sets(const fs::path& db_dir) {
  const fs::path ivf = db_dir / "ivf", aside = set_aside(db_dir);
  std::error_code ec;
  fs::remove_all(next_set(db_dir), ec);
  struct stat st;
  if (::lstat(aside.c_str(), &st) != 0) return {};
  if (complete_set(ivf)) {
    fs::remove_all(aside, ec);
    return {};
  }
  const bool in_the_way = ::lstat(ivf.c_str(), &st) == 0;
  if (const int err = put_back(aside, ivf); err != 0) {
    if (!in_the_way) return fail_os(err);
    return fail(Error::os(err).context("ivf is not a complete IVF set"));
  }
  return {};
}

// `to` as a second name of the regular file `from` when there is one (a file that did not change
// since it was written there); otherwise, or where the file system has no hard links, a new file
// holding `bytes()`.
template <class Bytes>
Result<void> link_or_write(const fs::path& from, const fs::path& to, const Bytes& bytes) {
  struct stat st;
  if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::link(from.c_str(), to.c_str()) == 0) return {};
  const auto b = bytes();
  return write_new_file(to, std::span<const unsigned char>(b.data(), b.size()));
}

// Puts the complete set `fresh` in the place of ivf/ in one step; afterwards `fresh` names the
// previous set. Without an exchange in the file system, the previous set is renamed aside first.
Result<void> put_in_force(const fs::path& db_dir, const fs::path& fresh) {
  const fs::path ivf = db_dir / "ivf", aside = set_aside(db_dir);
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, ivf.c_str(), RENAME_EXCHANGE) == 0) return sync_directory(db_dir);
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail_os(errno);
  if (::rename(ivf.c_str(), aside.c_str()) != 0) return fail_os(errno);
  if (::rename(fresh.c_str(), ivf.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside.c_str(), ivf.c_str());
    return fail_os(err);
  }
  (void)::rename(aside.c_str(), fresh.c_str());
  return sync_directory(db_dir);
}

std::vector<unsigned char> centroid_bytes(std::span<const float> centroids, uint64_t count, uint64_t dim) {
  ByteWriter w;
  w.reserve(8 + count * (8 + 4 * dim));
  w.u64(count);
  for (uint64_t c = 0; c < count; ++c) w.seq<float>(centroids.subspan(c * dim, dim));
  return w.take();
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
  const fs::path ivf = db_dir / "ivf", fresh = next_set(db_dir);
  // Nothing is written while the set in force waits in ivf.old: an ivf/ made now would pass for
  // the set in force, and the next settle would remove the real one.
  if (auto settled = settle_sets(db_dir); !settled)
    return fail(std::move(settled).error().context("Failed to put back the IVF index left in ivf.old"));
  TRELM_TRY_VOID(ensure_directory(ivf));
  TRELM_TRY_VOID(ensure_directory(ivf / "partitions"));
  if (!changed()) return {};

  // A test may fail any step, or stop the save there as a crash would: then nothing is undone.
  std::atomic<bool> stopped{false};
  const auto step = [&](IvfSaveStep s, uint64_t p = 0) -> Result<void> {
    const IvfSaveFault f = ivf_save_fault_hook ? ivf_save_fault_hook(s, p) : IvfSaveFault::None;
    if (f == IvfSaveFault::None) return {};
    if (f == IvfSaveFault::Crash) stopped = true;
    return fail_os(EIO);
  };
  const auto abandon = [&] {
    std::error_code ec;
    if (!stopped) fs::remove_all(fresh, ec);
  };

  Result<void> made = step(IvfSaveStep::Directories);
  if (made) made = make_directories(fresh / "partitions");
  if (!made) {
    abandon();
    return fail(std::move(made).error());
  }

  // config.json and centroids.bin: written anew when changed, else carried over.
  const auto write_part = [&](IvfSaveStep s, bool changed, const char* name, const auto& bytes,
                              const char* context) -> Result<void> {
    Result<void> written = step(s);
    if (written && changed) {
      const auto b = bytes();
      written = write_new_file(fresh / name, std::span<const unsigned char>(b.data(), b.size()));
    } else if (written) {
      written = link_or_write(ivf / name, fresh / name, bytes);
    }
    if (!written) {
      abandon();
      return fail(std::move(written).error().context(context));
    }
    return {};
  };
  const std::string json = config_.to_json();
  TRELM_TRY_VOID(write_part(IvfSaveStep::Config, config_changed_, "config.json",
                            [&] { return std::span(reinterpret_cast<const unsigned char*>(json.data()), json.size()); },
                            "Failed to write IVF config"));
  TRELM_TRY_VOID(write_part(IvfSaveStep::Centroids, centroids_changed_, "centroids.bin",
                            [&] { return centroid_bytes(centroids_, trained_ ? partitions_.size() : 0, dim_); },
                            "Failed to write IVF centroids"));

  std::atomic<bool> partition_failed{false};
  pool_for(size_t{0}, partitions_.size(), [&](size_t p) {
    const HnswIndex& graph = partitions_[p];
    const fs::path to = partition_file(fresh / "partitions", p);
    const auto bytes = [&] { return graph.to_bytes(); };
    Result<void> written = step(IvfSaveStep::Partition, p);
    if (written)
      written = graph.changed() ? write_new_file(to, bytes())
                                : link_or_write(partition_file(ivf / "partitions", p), to, bytes);
    if (!written) partition_failed = true;
  });
  if (stopped) return fail_os(EIO);
  // Files of partitions beyond the current count, left by an earlier index with more, are kept.
  std::error_code ec;
  for (fs::directory_iterator it(ivf / "partitions", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path to = fresh / "partitions" / it->path().filename();
    struct stat from_st, to_st;
    if (::lstat(it->path().c_str(), &from_st) == 0 && S_ISREG(from_st.st_mode) && ::lstat(to.c_str(), &to_st) != 0)
      (void)::link(it->path().c_str(), to.c_str());
  }
  // A partition that cannot be written leaves the set in force and keeps every changed mark, so
  // that the next save writes the whole set again; as with the graph files, that is no error.
  if (partition_failed) {
    abandon();
    return {};
  }

  Result<void> in_force = step(IvfSaveStep::Sync);
  if (in_force) in_force = sync_directory(fresh / "partitions");
  if (in_force) in_force = sync_directory(fresh);
  if (in_force) in_force = step(IvfSaveStep::Swap);
  if (in_force) in_force = put_in_force(db_dir, fresh);
  if (!in_force) {
    abandon();
    return stopped ? in_force : Result<void>{};
  }
  // ivf.new now names the previous set. One that cannot be removed goes at the next save or open.
  if (step(IvfSaveStep::Cleanup)) abandon();
  if (stopped) return fail_os(EIO);
  config_changed_ = false;
  centroids_changed_ = false;
  for (HnswIndex& graph : partitions_) graph.mark_saved();
  return {};
}

std::optional<IvfIndex> IvfIndex::load(const fs::path& db_dir, uint64_t dimension) {
  const fs::path ivf = db_dir / "ivf", parts = ivf / "partitions";
  const auto damaged = [](const std::string& reason) -> std::optional<IvfIndex> {
    warn_line("Failed to load IVF index: " + reason);
    return std::nullopt;
  };
  if (auto settled = settle_sets(db_dir); !settled)
    return damaged("ivf.old cannot be put back in place of ivf: " + settled.error().full());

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
