#include "metadata/metadata_store.hpp"
#include "core/file_io.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <memory>
#include <mutex>
#include <map>
#include <string_view>
#include <tuple>

namespace trelm {
namespace {

constexpr const char* kOpenFailed = "Failed to create metadata.db";
constexpr const char* kClosed = "metadata store is closed";
constexpr int METADATA_BUSY_TIMEOUT_MS = 5000;
constexpr const char* kOtherProcess = "metadata store was opened in another process";

// SQLite keys are signed; indexes are u64 and keep their bits.
int64_t to_key(uint64_t index) { return std::bit_cast<int64_t>(index); }
uint64_t to_index(int64_t key) { return std::bit_cast<uint64_t>(key); }

std::unexpected<Error> sqlite_error(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db);
  return {};
}

// After a failed statement SQLite may or may not have ended the transaction itself.
void rollback_if_open(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

Result<Statement> prepare(sqlite3* db, std::string_view sql, unsigned flags = 0) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &s, nullptr) != SQLITE_OK) {
    return sqlite_error(db);
  }
  return Statement(s);
}

// A stepped statement keeps its read or write lock until it is reset.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* s) : s_(s) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);  // bound texts point into pending entries that are about to go
  }

 private:
  sqlite3_stmt* s_;
};

// Reads the stored bytes with their length: texts and ids may hold NUL bytes.
std::string column_string(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  const int n = sqlite3_column_bytes(s, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

struct Column {
  const char* name;
  const char* type;
  int pk;
};

// CREATE TABLE IF NOT EXISTS accepts any table of that name; one made by someone else must not be
// mistaken for ours.
Result<void> check_table(sqlite3* db, const char* table, const std::array<Column, 2>& expected) {
  auto stmt = TRELM_TRY(prepare(db, "SELECT name, type, pk FROM pragma_table_info(?1) ORDER BY cid"));
  sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
  size_t n = 0;
  bool same = true;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (n < expected.size()) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
      const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
      same = same && name && type && sqlite3_stricmp(name, expected[n].name) == 0 &&
             sqlite3_stricmp(type, expected[n].type) == 0 &&
             sqlite3_column_int(stmt.get(), 2) == expected[n].pk;
    }
    ++n;
  }
  if (rc != SQLITE_DONE) return sqlite_error(db);
  if (!same || n != expected.size()) {
    return fail(std::string("table ") + table + " has columns other than (" + expected[0].name + " " +
                expected[0].type + " PRIMARY KEY, " + expected[1].name + " " + expected[1].type + ")");
  }
  return {};
}

// The files held by stores of this process, by (device, inode), with their lock descriptors.
struct HeldFiles {
  std::mutex mutex;
  std::map<std::pair<uint64_t, uint64_t>, int> files;
};

HeldFiles& held_files() {
  static HeldFiles held;
  return held;
}

// A forked child shares the parent's flock through its copies of the lock descriptors, so a child
// that lives on would keep the directory locked after the parent closed it. The child closes its
// copies at once (closing, never unlocking: LOCK_UN would release the parent's lock too); its
// inherited stores are dead and never touch the files (see owner_pid_).
void register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork([] { held_files().mutex.lock(); }, [] { held_files().mutex.unlock(); },
                     [] {
                       HeldFiles& held = held_files();
                       for (const auto& [file, fd] : held.files) ::close(fd);
                       held.files.clear();
                       held.mutex.unlock();
                     });
  });
}

}  // namespace

Result<MetadataStore> MetadataStore::open(const std::filesystem::path& dir) {
  // SQLite refuses a link anywhere in the name it is given; the directory may be one, the file not.
  std::error_code ec;
  const std::filesystem::path real_dir = std::filesystem::canonical(dir, ec);
  const std::filesystem::path path = (ec ? dir : real_dir) / "metadata.db";
  MetadataStore store;
  store.pending_.reserve(METADATA_FLUSH_THRESHOLD);
  store.pending_ids_.reserve(METADATA_FLUSH_THRESHOLD);
  if (auto locked = store.lock_file(path); !locked) {
    return fail(std::move(locked.error()).context(kOpenFailed));
  }
  if (auto connected = store.connect(path); !connected) {
    return fail(std::move(connected.error()).context(kOpenFailed));
  }
  TRELM_TRY_VOID(store.prepare_tables());  // on failure the store's destructor closes and unlocks
  return store;
}

Result<void> MetadataStore::lock_file(const std::filesystem::path& path) {
  register_fork_handlers();
  HeldFiles& held = held_files();
  std::lock_guard guard(held.mutex);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      held.files.contains({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})) {
    return fail_os(EWOULDBLOCK);
  }
  // Neither a link planted in its place nor a FIFO that would block the open.
  auto opened = open_regular(path, O_RDWR | O_CREAT);
  if (!opened) return fail(std::move(opened).error());
  const int fd = opened->release();
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || ::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_os(err);
  }
  lock_fd_ = fd;
  file_dev_ = static_cast<uint64_t>(st.st_dev);
  file_ino_ = static_cast<uint64_t>(st.st_ino);
  held.files.emplace(std::pair{file_dev_, file_ino_}, fd);
  registered_ = true;
  owner_pid_ = ::getpid();
  return {};
}

Result<void> MetadataStore::connect(const std::filesystem::path& path) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) return fail(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  // An outside reader (the sqlite3 shell, a backup) holds its read lock for a moment: a commit
  // waits for it instead of failing at once.
  sqlite3_busy_timeout(db_, METADATA_BUSY_TIMEOUT_MS);
  // A file last written in WAL mode would otherwise stay in it.
  auto mode = TRELM_TRY(prepare(db_, "PRAGMA journal_mode=DELETE"));
  if (sqlite3_step(mode.get()) != SQLITE_ROW) return sqlite_error(db_);
  const auto* got = reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0));
  if (!got || sqlite3_stricmp(got, "delete") != 0) {
    return fail(std::string("cannot switch journal mode from ") + (got ? got : "?") + " to delete");
  }
  mode.reset();
  TRELM_TRY_VOID(exec(db_, "PRAGMA synchronous=FULL"));
  // Opening is lazy: read the schema now so that a foreign or damaged file (and recovery of a hot
  // journal) is reported as an open failure.
  return exec(db_, "SELECT count(*) FROM sqlite_schema");
}

Result<void> MetadataStore::prepare_tables() {
  auto created = [&]() -> Result<void> {
    TRELM_TRY_VOID(exec(db_, "BEGIN IMMEDIATE"));
    TRELM_TRY_VOID(exec(db_,
                        "CREATE TABLE IF NOT EXISTS metadata(key INTEGER PRIMARY KEY, value TEXT);"
                        "CREATE TABLE IF NOT EXISTS ids(key INTEGER PRIMARY KEY, id BLOB);"));
    TRELM_TRY_VOID(check_table(db_, "metadata", {{{"key", "INTEGER", 1}, {"value", "TEXT", 0}}}));
    TRELM_TRY_VOID(check_table(db_, "ids", {{{"key", "INTEGER", 1}, {"id", "BLOB", 0}}}));
    return exec(db_, "COMMIT");
  }();
  if (!created) {
    rollback_if_open(db_);  // leaves a foreign file as it was
    return created;
  }
  // Persistent: they live as long as the store and are stepped on every flush and get.
  auto cached = [&](const char* sql) { return prepare(db_, sql, SQLITE_PREPARE_PERSISTENT); };
  put_text_ = TRELM_TRY(cached("INSERT OR REPLACE INTO metadata(key, value) VALUES(?1, ?2)")).release();
  put_id_ = TRELM_TRY(cached("INSERT OR REPLACE INTO ids(key, id) VALUES(?1, ?2)")).release();
  delete_id_ = TRELM_TRY(cached("DELETE FROM ids WHERE key = ?1")).release();
  get_text_ = TRELM_TRY(cached("SELECT value FROM metadata WHERE key = ?1")).release();
  return {};
}

MetadataStore::MetadataStore(MetadataStore&& other) noexcept { *this = std::move(other); }

MetadataStore& MetadataStore::operator=(MetadataStore&& other) noexcept {
  if (this == &other) return *this;
  static_cast<void>(flush());
  close();
  db_ = std::exchange(other.db_, nullptr);
  lock_fd_ = std::exchange(other.lock_fd_, -1);
  registered_ = std::exchange(other.registered_, false);
  owner_pid_ = std::exchange(other.owner_pid_, 0);
  file_dev_ = std::exchange(other.file_dev_, 0);
  file_ino_ = std::exchange(other.file_ino_, 0);
  put_text_ = std::exchange(other.put_text_, nullptr);
  put_id_ = std::exchange(other.put_id_, nullptr);
  delete_id_ = std::exchange(other.delete_id_, nullptr);
  get_text_ = std::exchange(other.get_text_, nullptr);
  pending_ = std::move(other.pending_);
  pending_ids_ = std::move(other.pending_ids_);
  other.pending_.clear();
  other.pending_ids_.clear();
  dirty_ = std::exchange(other.dirty_, false);
  return *this;
}

MetadataStore::~MetadataStore() {
  static_cast<void>(flush());
  close();
}

void MetadataStore::close() noexcept {
  if (lock_fd_ >= 0 && owner_pid_ != ::getpid()) {
    // Inherited through fork: the lock descriptor is closed already and its number may have been
    // reused, and SQLite's handle belongs to the parent. Leave all of it alone.
    db_ = nullptr;
    lock_fd_ = -1;
    registered_ = false;
    for (sqlite3_stmt** s : {&put_text_, &put_id_, &delete_id_, &get_text_}) *s = nullptr;
    return;
  }
  for (sqlite3_stmt** s : {&put_text_, &put_id_, &delete_id_, &get_text_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  // The connection goes first: closing the lock descriptor while SQLite still has the file open
  // would drop SQLite's POSIX locks on it.
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
  // Out of the table before it is closed: a child forked in between closes every descriptor the
  // table holds, and once closed here this number may already name another file.
  if (registered_) {
    HeldFiles& held = held_files();
    std::lock_guard guard(held.mutex);
    held.files.erase({file_dev_, file_ino_});
    registered_ = false;
  }
  if (lock_fd_ >= 0) {
    if (metadata_lock_release_hook) metadata_lock_release_hook(lock_fd_);
    // Unlocked explicitly: a child forked a moment ago keeps its copy of the descriptor, and the
    // lock belongs to the open file they share.
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
  }
  lock_fd_ = -1;
}

void MetadataStore::insert(uint64_t index, std::string text) {
  pending_.insert_or_assign(index, std::move(text));
  dirty_ = true;
}

void MetadataStore::drop_text(uint64_t index) { pending_.erase(index); }

void MetadataStore::insert_id(uint64_t index, std::string id) {
  pending_ids_.insert_or_assign(index, std::move(id));
  dirty_ = true;
}

void MetadataStore::remove_id(uint64_t index) {
  pending_ids_.insert_or_assign(index, std::nullopt);
  dirty_ = true;
}

Result<void> MetadataStore::flush() {
  if (!dirty_ || (pending_.empty() && pending_ids_.empty())) return {};
  if (!db_) return fail(kClosed);
  if (owner_pid_ != ::getpid()) return fail(kOtherProcess);
  if (auto written = write_pending(); !written) {
    rollback_if_open(db_);
    return written;
  }
  pending_.clear();  // keeps the buckets for the next batch
  pending_ids_.clear();
  dirty_ = false;
  return {};
}

Result<void> MetadataStore::write_pending() {
  auto step = [&](sqlite3_stmt* s, int bound) -> Result<void> {
    if (bound != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) return sqlite_error(db_);
    return {};
  };
  // Rows go in ascending key order: the table's B-tree then grows at its right edge instead of
  // being split all over, as the hash maps' order would have it.
  const auto by_key = [](const auto* a, const auto* b) { return a->first < b->first; };
  std::vector<const std::pair<const uint64_t, std::string>*> texts;
  texts.reserve(pending_.size());
  for (const auto& entry : pending_) texts.push_back(&entry);
  std::sort(texts.begin(), texts.end(), by_key);
  std::vector<const std::pair<const uint64_t, std::optional<std::string>>*> ids;
  ids.reserve(pending_ids_.size());
  for (const auto& entry : pending_ids_) ids.push_back(&entry);
  std::sort(ids.begin(), ids.end(), by_key);

  TRELM_TRY_VOID(exec(db_, "BEGIN IMMEDIATE"));
  for (const auto* entry : texts) {
    const auto& [index, text] = *entry;
    ResetOnExit reset(put_text_);
    int bound = sqlite3_bind_int64(put_text_, 1, to_key(index));
    if (bound == SQLITE_OK) {
      bound = sqlite3_bind_text64(put_text_, 2, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    TRELM_TRY_VOID(step(put_text_, bound));
  }
  for (const auto* entry : ids) {
    const auto& [index, id] = *entry;
    sqlite3_stmt* s = id ? put_id_ : delete_id_;
    ResetOnExit reset(s);
    int bound = sqlite3_bind_int64(s, 1, to_key(index));
    if (bound == SQLITE_OK && id) bound = sqlite3_bind_blob64(s, 2, id->data(), id->size(), SQLITE_STATIC);
    TRELM_TRY_VOID(step(s, bound));
  }
  return exec(db_, "COMMIT");
}

Result<std::optional<std::string>> MetadataStore::get(uint64_t index) const {
  if (auto it = pending_.find(index); it != pending_.end()) return std::optional<std::string>(it->second);
  if (!db_) return fail(kClosed);
  ResetOnExit reset(get_text_);
  sqlite3_bind_int64(get_text_, 1, to_key(index));
  switch (sqlite3_step(get_text_)) {
    case SQLITE_ROW: {
      std::string text = column_string(get_text_, 0);
      // Everything stored was compact JSON made from Python str; other bytes are damage.
      if (!is_valid_utf8(text)) return fail("Stored metadata of record " + std::to_string(index) + " is damaged");
      return std::optional<std::string>(std::move(text));
    }
    case SQLITE_DONE:
      return std::optional<std::string>();
    default:
      return sqlite_error(db_);
  }
}

Result<std::vector<std::pair<uint64_t, std::string>>> MetadataStore::load_ids() const {
  if (!db_) return fail(kClosed);
  auto stmt = TRELM_TRY(prepare(db_, "SELECT key, id FROM ids ORDER BY key"));
  std::vector<std::pair<uint64_t, std::string>> out;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string id = column_string(stmt.get(), 1);
    // A damaged id could not be handed back to Python; its record is left without one.
    // Ids only ever come from Python str, so any other byte string is damage in the file.
    if (!is_valid_utf8(id)) continue;
    out.emplace_back(to_index(sqlite3_column_int64(stmt.get(), 0)), std::move(id));
  }
  if (rc != SQLITE_DONE) return sqlite_error(db_);
  // Signed order puts indexes of 2^63 and above (negative keys) first; they belong at the end.
  auto upper = std::ranges::partition_point(out, [](const auto& p) { return to_key(p.first) < 0; });
  std::rotate(out.begin(), upper, out.end());
  return out;
}

}  // namespace trelm
