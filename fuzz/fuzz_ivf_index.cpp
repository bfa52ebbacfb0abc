// The ivf/ directory as read at open. The input is a list of edits to the files of a small saved
// index (trained, or untrained), so that most inputs reach the checks behind the ones that refuse
// garbage. An index that loads must be coherent, search, place the store's records, save, and read
// back as the same index.
//   input: baseline byte, then edits of [file][op][offset u16][length u8][length bytes]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/ivf/ivf_index.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using trelm::IvfConfig;
using trelm::IvfIndex;

constexpr uint64_t kDim = 8, kRecords = 40, kPlacedInBaseline = 30, kNlist = 3;

struct Baseline {
  // config.json, centroids.bin, part_0.graph ... part_{nlist-1}.graph
  std::vector<Bytes> files;
};

struct World {
  fs::path root;
  std::optional<trelm::VectorStorage> store;
  Baseline baselines[2];
};

World* world;

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

fs::path file_path(const fs::path& db, size_t f) {
  if (f == 0) return db / "ivf" / "config.json";
  if (f == 1) return db / "ivf" / "centroids.bin";
  return db / "ivf" / "partitions" / ("part_" + std::to_string(f - 2) + ".graph");
}

Baseline save_baseline(IvfIndex& index, const fs::path& db) {
  if (!index.save(db)) __builtin_trap();
  Baseline b;
  for (size_t f = 0; f < 2 + index.partition_count(); ++f) b.files.push_back(read_all(file_path(db, f)));
  return b;
}

// The warning a refused set prints, and training's progress, are expected: keep them out of the
// fuzzer's output.
template <class F>
auto quietly(int fd, F&& f) {
  fflush(nullptr);
  const int saved = ::dup(fd), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, fd);
  auto result = f();
  ::dup2(saved, fd);
  ::close(saved);
  ::close(null);
  return result;
}

void check_placement(const IvfIndex& index, uint64_t placed) {
  uint64_t total = 0;
  for (uint64_t p = 0; p < index.partition_count(); ++p) total += index.partition(p).size();
  if (total != placed) __builtin_trap();
  for (uint64_t id = 0; id < placed; ++id) {
    const auto p = index.partition_of(id);
    if (!p || *p >= index.partition_count() || !index.partition(*p).contains(id)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  world->root = fs::path(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) /
                ("trelm-fuzz-ivf-" + std::to_string(::getpid()));
  fs::remove_all(world->root);
  fs::create_directories(world->root / "store");
  auto store = trelm::VectorStorage::open(world->root / "store", kDim);
  if (!store) __builtin_trap();
  world->store.emplace(std::move(*store));
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  trelm::FloatRows rows;
  for (uint64_t i = 0; i < kRecords; ++i) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = g(rng) + static_cast<float>(i % kNlist) * 3.0f;
    rows.add_row(v);
  }
  if (!world->store->add_batch(rows) || !world->store->flush()) __builtin_trap();

  IvfConfig config = IvfConfig::configured(kNlist, 2);
  config.hnsw_config = trelm::HnswConfig::with_m(4, 16, 8);
  IvfIndex untrained(config), trained(config);
  std::mt19937_64 train_rng(7);
  quietly(1, [&] {
    trained.train(rows, train_rng);
    return 0;
  });
  trained.populate(*world->store, kPlacedInBaseline);
  world->baselines[0] = save_baseline(trained, world->root / "trained");
  world->baselines[1] = save_baseline(untrained, world->root / "untrained");
  std::atexit([] { fs::remove_all(world->root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path db = world->root / "db";
  const Baseline& base = world->baselines[size > 0 ? data[0] & 1 : 0];
  std::vector<std::optional<Bytes>> files(base.files.begin(), base.files.end());
  files.emplace_back();  // a partition file past nlist, absent unless an edit makes it
  for (size_t at = 1; at + 5 <= size;) {
    const size_t f = data[at] % files.size();
    const uint8_t op = data[at + 1] % 6;
    const size_t offset = data[at + 2] | size_t{data[at + 3]} << 8;
    const size_t len = std::min<size_t>(data[at + 4], size - at - 5);
    const uint8_t* bytes = data + at + 5;
    at += 5 + len;
    if (op == 4) {
      files[f].reset();
      continue;
    }
    Bytes& b = files[f] ? *files[f] : files[f].emplace();
    const size_t pos = b.empty() ? 0 : offset % (b.size() + 1);
    switch (op) {
      case 0:  // overwrite
        for (size_t i = 0; i < len; ++i) {
          if (pos + i < b.size())
            b[pos + i] = bytes[i];
          else
            b.push_back(bytes[i]);
        }
        break;
      case 1:  // truncate
        b.resize(pos);
        break;
      case 2:  // insert
        b.insert(b.begin() + static_cast<ptrdiff_t>(pos), bytes, bytes + len);
        break;
      case 3:  // replace
        b.assign(bytes, bytes + len);
        break;
      default:  // flip bits
        for (size_t i = 0; i < len && pos + i < b.size(); ++i) b[pos + i] ^= bytes[i];
        break;
    }
  }

  fs::remove_all(db);
  fs::create_directories(db / "ivf" / "partitions");
  for (size_t f = 0; f < files.size(); ++f)
    if (files[f]) write_all(file_path(db, f), *files[f]);

  auto loaded = quietly(2, [&] { return IvfIndex::load(db, kDim); });
  if (!loaded) return 0;
  IvfIndex& index = *loaded;
  if (index.partition_count() != index.config().nlist) __builtin_trap();
  uint64_t placed = 0;
  for (uint64_t p = 0; p < index.partition_count(); ++p) placed += index.partition(p).size();
  check_placement(index, placed);

  const trelm::VectorStorage& store = *world->store;
  const std::vector<float> query(store.get(3)->begin(), store.get(3)->end());
  if (auto hits = index.search(query, 5, &store); hits && hits->size() > 5) __builtin_trap();
  index.place_missing(store);
  if (index.trained()) placed = std::max<uint64_t>(placed, store.available());
  check_placement(index, placed);
  if (auto hits = index.search(query, 5, &store); hits && hits->size() > 5) __builtin_trap();

  // What was accepted and then saved (over the files it came from, as persist does) must read
  // back as it was.
  if (!index.save(db)) __builtin_trap();
  auto back = quietly(2, [&] { return IvfIndex::load(db, kDim); });
  if (!back || back->trained() != index.trained() || back->config() != index.config()) __builtin_trap();
  // Bit for bit: a damaged centroid may be NaN.
  if (back->centroids().size() != index.centroids().size() ||
      (!index.centroids().empty() &&
       std::memcmp(back->centroids().data(), index.centroids().data(), index.centroids().size_bytes()) != 0))
    __builtin_trap();
  check_placement(*back, placed);
  for (uint64_t id = 0; id < placed; ++id)
    if (back->partition_of(id) != index.partition_of(id)) __builtin_trap();
  return 0;
}
