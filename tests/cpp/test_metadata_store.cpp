#include "metadata/metadata_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace trelm {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using IdPairs = std::vector<std::pair<uint64_t, std::string>>;

MetadataStore open_or_throw(const fs::path& dir) {
  auto store = MetadataStore::open(dir);
  if (!store) throw std::runtime_error(store.error().full());
  return std::move(*store);
}

std::optional<std::string> get_or_throw(const MetadataStore& store, uint64_t index) {
  auto text = store.get(index);
  if (!text) throw std::runtime_error(text.error().full());
  return *text;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A plain SQLite connection that knows nothing of our flock: the way another program would
// get at the file, and a realistic way to make our transactions fail.
class RawConnection {
 public:
  explicit RawConnection(const fs::path& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3_busy_timeout(db_, 0);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
  }

  // Every row of a two-column query, the second column read as bytes.
  IdPairs rows(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    IdPairs out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 1));
      out.emplace_back(static_cast<uint64_t>(sqlite3_column_int64(s, 0)),
                       std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, 1))));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Exit status of a child process that tries to open the directory: 0 opened, 1 refused because the
// file is held, 2 any other outcome; -1 when it did not exit (a blocking open is killed by the alarm).
int open_in_child(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    auto store = MetadataStore::open(dir);
    const bool refused = !store && store.error().message() == "Failed to create metadata.db" &&
                         store.error().os_code() == EWOULDBLOCK;
    ::_exit(store ? 0 : refused ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MetadataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TRELM_TEST_TMP");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = (base ? fs::path(base) : fs::temp_directory_path()) /
           ("metadata-" + std::to_string(::getpid()) + "-" + test->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path subdir(const std::string& name) const {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    return p;
  }

  fs::path dir_;
};

TEST_F(MetadataStoreTest, FlushWithNothingPendingBeginsNoTransactionAndLeavesTheFileAlone) {
  auto store = open_or_throw(dir_);
  const fs::path file = dir_ / "metadata.db";
  auto expect_no_op = [&](const char* when) {
    SCOPED_TRACE(when);
    struct stat before {};
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string bytes = file_bytes(file);
    {
      // No transaction could begin now, so a success means none was tried.
      RawConnection other(file);
      other.exec("BEGIN EXCLUSIVE");
      auto flushed = store.flush();
      EXPECT_TRUE(flushed) << flushed.error().full();
      other.exec("ROLLBACK");
    }
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(file_bytes(file), bytes);
  };
  expect_no_op("freshly opened");
  store.insert(1, "one");
  store.insert_id(1, "id-1");
  ASSERT_TRUE(store.flush());
  expect_no_op("after a commit");
}

TEST_F(MetadataStoreTest, PendingTextIsReadBeforeTheFileAndReplacesItsRow) {
  {
    auto store = open_or_throw(dir_);
    EXPECT_EQ(get_or_throw(store, 7), std::nullopt);
    store.insert(7, "old");
    ASSERT_TRUE(store.flush());
    store.insert(7, "new");
    EXPECT_EQ(get_or_throw(store, 7), "new");
    EXPECT_EQ(get_or_throw(store, 8), std::nullopt);
    EXPECT_EQ(RawConnection(dir_ / "metadata.db").rows("SELECT key, value FROM metadata"),
              (IdPairs{{7, "old"}}));
    ASSERT_TRUE(store.flush());
  }
  auto reopened = open_or_throw(dir_);
  EXPECT_EQ(get_or_throw(reopened, 7), "new");
}

TEST_F(MetadataStoreTest, SecondInsertOfAnIndexReplacesTheFirst) {
  {
    auto store = open_or_throw(dir_);
    store.insert(3, "first");
    store.insert(3, "second");
    EXPECT_EQ(store.pending_count(), 1u);
    EXPECT_EQ(get_or_throw(store, 3), "second");
    ASSERT_TRUE(store.flush());
  }
  auto reopened = open_or_throw(dir_);
  EXPECT_EQ(get_or_throw(reopened, 3), "second");
}

TEST_F(MetadataStoreTest, CommittedTextsAndIdsSurviveReopeningByteForByte) {
  static constexpr uint64_t kHigh = uint64_t{1} << 63;  // first index whose key is negative as int64
  const IdPairs texts = {{0, R"({"a":1})"}, {42, ""}, {kHigh, "nul\0inside"s}, {UINT64_MAX, "日本語 ✓"}};
  const IdPairs ids = {{0, "plain"},          {5, "a\0b"s}, {kHigh, "\xff\xfe not utf-8"},
                       {UINT64_MAX, "ü-ñ-😀"}, {9, "gone"},  {10, ""}};
  {
    auto store = open_or_throw(dir_);
    for (const auto& [index, text] : texts) store.insert(index, text);
    for (const auto& [index, id] : ids) store.insert_id(index, id);
    ASSERT_TRUE(store.flush());
  }
  {
    auto store = open_or_throw(dir_);
    store.remove_id(9);
    EXPECT_TRUE(store.dirty());
    ASSERT_TRUE(store.flush());
  }
  auto store = open_or_throw(dir_);
  for (const auto& [index, text] : texts) {
    SCOPED_TRACE(index);
    EXPECT_EQ(get_or_throw(store, index), text);
  }
  // A removed pair is gone, and an id that is not UTF-8 (only damage can put one there: ids come
  // from Python strings) is dropped rather than handed to the boundary.
  IdPairs expected;
  std::ranges::copy_if(ids, std::back_inserter(expected),
                       [](const auto& p) { return p.first != 9 && p.first != kHigh; });
  std::ranges::sort(expected);
  auto loaded = store.load_ids();
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(*loaded, expected);
}

TEST_F(MetadataStoreTest, SecondOpenerFailsAtOnceUntilTheFirstIsGone) {
  std::optional<MetadataStore> first(open_or_throw(dir_));
  first->insert(1, "kept");
  ASSERT_TRUE(first->flush());

  auto second = MetadataStore::open(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Failed to create metadata.db");
  EXPECT_EQ(second.error().os_code(), EWOULDBLOCK);
  EXPECT_EQ(open_in_child(dir_), 1);

  first.reset();
  EXPECT_EQ(open_in_child(dir_), 0);
  auto again = open_or_throw(dir_);
  EXPECT_EQ(get_or_throw(again, 1), "kept");
}

// Another thread may fork while a store gives up its lock, and the child then closes every
// descriptor in the table of lock descriptors. The store's number must be out of that table before
// the parent closes it: from then on the parent may give the number to another file, which the
// child must keep. The hook runs after the number left the table and before the parent closes it,
// so a child forked there must find the number still open: had the table still held it, the child
// would have closed it.
TEST_F(MetadataStoreTest, AForkWhileTheLockIsGivenUpLeavesTheChildTheParentsOtherFiles) {
  static int child_status;
  child_status = -1;
  metadata_lock_release_hook = [](int lock_fd) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::fcntl(lock_fd, F_GETFD) != -1 ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    child_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::optional<MetadataStore> store(open_or_throw(dir_));
  store.reset();
  metadata_lock_release_hook = nullptr;
  EXPECT_EQ(child_status, 0) << "the child closed a descriptor of the parent's that was no lock";
  EXPECT_EQ(open_in_child(dir_), 0) << "the lock is given up";
}

TEST_F(MetadataStoreTest, FailedFlushKeepsEverythingPendingForTheNextOne) {
  struct Holder {
    const char* name;
    const char* sql;  // run by another connection while we flush
  };
  const Holder holders[] = {
      {"writer", "BEGIN EXCLUSIVE"},                       // our transaction cannot begin
      {"reader", "BEGIN; SELECT count(*) FROM metadata"},  // our rows are written, the commit fails
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    const fs::path dir = subdir(holder.name);
    {
      auto store = open_or_throw(dir);
      store.insert(1, "committed");
      store.insert_id(1, "id-1");
      ASSERT_TRUE(store.flush());
      store.insert(1, "replacement");
      store.insert(2, "two");
      store.insert_id(2, "id-2");
      store.remove_id(1);

      RawConnection other(dir / "metadata.db");
      other.exec(holder.sql);
      auto failed = store.flush();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().chain(), std::vector<std::string>{"database is locked"});
      EXPECT_TRUE(store.dirty());
      EXPECT_EQ(store.pending_count(), 2u);
      EXPECT_EQ(get_or_throw(store, 1), "replacement");
      other.exec("ROLLBACK");
      EXPECT_EQ(other.rows("SELECT key, value FROM metadata"), (IdPairs{{1, "committed"}}));
      EXPECT_EQ(other.rows("SELECT key, id FROM ids"), (IdPairs{{1, "id-1"}}));

      auto flushed = store.flush();
      ASSERT_TRUE(flushed) << flushed.error().full();
      EXPECT_FALSE(store.dirty());
      EXPECT_EQ(store.pending_count(), 0u);
    }
    auto reopened = open_or_throw(dir);
    EXPECT_EQ(get_or_throw(reopened, 1), "replacement");
    EXPECT_EQ(get_or_throw(reopened, 2), "two");
    EXPECT_EQ(reopened.load_ids(), (IdPairs{{2, "id-2"}}));
  }
}

TEST_F(MetadataStoreTest, ReadsReportTheDatabaseErrorButPendingTextsNeedNoFile) {
  auto store = open_or_throw(dir_);
  store.insert(1, "committed");
  store.insert_id(1, "id-1");
  ASSERT_TRUE(store.flush());
  store.insert(2, "pending");
  // Reads must not keep a lock between calls, or the exclusive lock below could not be taken.
  EXPECT_EQ(get_or_throw(store, 1), "committed");

  RawConnection other(dir_ / "metadata.db");
  other.exec("BEGIN EXCLUSIVE");
  auto text = store.get(1);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain(), std::vector<std::string>{"database is locked"});
  auto ids = store.load_ids();
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().chain(), std::vector<std::string>{"database is locked"});
  EXPECT_EQ(get_or_throw(store, 2), "pending");
  other.exec("ROLLBACK");

  EXPECT_EQ(get_or_throw(store, 1), "committed");
  EXPECT_EQ(store.load_ids(), (IdPairs{{1, "id-1"}}));
}

TEST_F(MetadataStoreTest, OpenRefusesFilesItCannotUseAndLeavesThemAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;  // what is at <dir>/metadata.db beforehand
    std::vector<std::string> chain;
  };
  auto foreign_table = [](const char* sql) {
    return [sql](const fs::path& file) { RawConnection(file).exec(sql); };
  };
  const Case cases[] = {
      {"not an SQLite file",
       [](const fs::path& file) { std::ofstream(file) << std::string(4096, 'x'); },
       {"Failed to create metadata.db", "file is not a database"}},
      {"missing directory",
       [](const fs::path& file) { fs::remove_all(file.parent_path()); },
       {"Failed to create metadata.db", Error::os(ENOENT).message()}},
      {"metadata table keyed by text",
       foreign_table("CREATE TABLE metadata(key TEXT PRIMARY KEY, value TEXT)"),
       {"table metadata has columns other than (key INTEGER PRIMARY KEY, value TEXT)"}},
      {"ids table with other columns",
       foreign_table("CREATE TABLE ids(key INTEGER PRIMARY KEY, id BLOB, extra TEXT)"),
       {"table ids has columns other than (key INTEGER PRIMARY KEY, id BLOB)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = subdir(c.name);
    const fs::path file = dir / "metadata.db";
    c.make(file);
    const bool existed = fs::exists(file);
    const std::string bytes = existed ? file_bytes(file) : "";

    auto store = MetadataStore::open(dir);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().chain(), c.chain);
    if (!existed) continue;
    EXPECT_EQ(file_bytes(file), bytes);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the refused file is still locked";
    ::close(fd);
  }
}

TEST_F(MetadataStoreTest, DestructionCommitsPendingEntries) {
  {
    auto store = open_or_throw(dir_);
    store.insert(4, "text");
    store.insert_id(4, "id-4");
  }
  auto reopened = open_or_throw(dir_);
  EXPECT_EQ(get_or_throw(reopened, 4), "text");
  EXPECT_EQ(reopened.load_ids(), (IdPairs{{4, "id-4"}}));
}

TEST_F(MetadataStoreTest, MovedFromStoreIsInert) {
  std::optional<MetadataStore> source(open_or_throw(dir_));
  source->insert(1, "one");
  MetadataStore target(std::move(*source));
  source.reset();
  EXPECT_EQ(open_in_child(dir_), 1) << "destroying the moved-from store released the lock";
  EXPECT_EQ(get_or_throw(target, 1), "one");

  // Assigning over a live store ends that store the way destruction would.
  const fs::path other_dir = subdir("other");
  auto replaced = open_or_throw(other_dir);
  replaced.insert(2, "two");
  replaced = std::move(target);
  EXPECT_EQ(get_or_throw(replaced, 1), "one");
  EXPECT_EQ(open_in_child(dir_), 1);
  auto other = open_or_throw(other_dir);
  EXPECT_EQ(get_or_throw(other, 2), "two");
}

}  // namespace
}  // namespace trelm
