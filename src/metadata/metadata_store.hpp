#pragma once
// Per-vector metadata texts and the (internal index -> external id) pairs, in SQLite's metadata.db.
// Writes are buffered in memory and committed in one durable transaction; reads look at the
// pending entries first. The store holds an exclusive non-blocking flock on metadata.db for its
// whole life, so a second opener (this process or another) fails at once.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace trelm {

inline constexpr size_t METADATA_FLUSH_THRESHOLD = 1000;

// For tests only: when set, a store giving up its lock calls it with the lock descriptor between
// the two steps of that (taking the descriptor out of the process's table of lock descriptors,
// which a forked child closes, then closing it), where another thread may fork.
inline void (*metadata_lock_release_hook)(int lock_fd) = nullptr;

class MetadataStore {
 public:
  // Opens or creates <dir>/metadata.db. Failure to open/lock/validate: "Failed to create metadata.db"
  // with the underlying error as its cause.
  static Result<MetadataStore> open(const std::filesystem::path& dir);

  MetadataStore(MetadataStore&&) noexcept;
  MetadataStore& operator=(MetadataStore&&) noexcept;
  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;
  ~MetadataStore();  // one flush attempt (errors dropped), then close and unlock

  // Metadata text of an internal index; replaces a pending text for the same index. No I/O.
  void insert(uint64_t index, std::string text);
  // Forgets the pending text of an index whose record was taken back. A text already committed
  // stays until the index is used again (no id leads to it meanwhile). No I/O.
  void drop_text(uint64_t index);
  // Id pairs, committed in the same transaction as the metadata texts. No I/O.
  void insert_id(uint64_t index, std::string id);
  void remove_id(uint64_t index);

  // Commits everything pending in one transaction; on failure nothing is committed and
  // everything stays pending. Nothing pending: returns at once without touching the file.
  Result<void> flush();

  // Pending text first, then the committed row; nullopt when nothing is stored.
  Result<std::optional<std::string>> get(uint64_t index) const;

  // Every committed (index, id) pair, in ascending index order.
  Result<std::vector<std::pair<uint64_t, std::string>>> load_ids() const;

  size_t pending_count() const { return pending_.size(); }
  bool dirty() const { return dirty_; }

 private:
  MetadataStore() = default;
  Result<void> lock_file(const std::filesystem::path& path);
  Result<void> connect(const std::filesystem::path& path);
  Result<void> prepare_tables();
  Result<void> write_pending();
  void close() noexcept;

  sqlite3* db_ = nullptr;
  int lock_fd_ = -1;
  // Identity of the locked file, so that a second opener in this process is turned away without
  // opening (and then closing) another descriptor of it: that close would drop SQLite's POSIX locks.
  bool registered_ = false;
  pid_t owner_pid_ = 0;  // the process that took the lock; a forked child's copy is dead
  uint64_t file_dev_ = 0;
  uint64_t file_ino_ = 0;
  // Prepared once at open; get() is const but steps (and resets) its cached statement.
  sqlite3_stmt* put_text_ = nullptr;
  sqlite3_stmt* put_id_ = nullptr;
  sqlite3_stmt* delete_id_ = nullptr;
  mutable sqlite3_stmt* get_text_ = nullptr;
  std::unordered_map<uint64_t, std::string> pending_;
  // Id pairs to write (value) or delete (nullopt) at the next commit.
  std::unordered_map<uint64_t, std::optional<std::string>> pending_ids_;
  bool dirty_ = false;
};

}  // namespace trelm
