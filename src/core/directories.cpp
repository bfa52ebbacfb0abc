/*
 * Creates a directory path one component at a time, and deletes files so that the deletion is
 * synced to disk.
 */
#include "core/directories.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.hpp"

namespace trelm {

Result<void> make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  // Parents are made only when they are missing, one recursion per missing component.
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    TRELM_TRY_VOID(make_directories(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat st;
  // A directory already in place counts as success; anything else returns the errno of the last
  // failed mkdir.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail_os(err);
}

Result<void> remove_file_durably(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail_os(errno);
  }
  // Syncing the parent directory makes the removed entry survive a crash.
  return sync_directory(file.parent_path());
}

}  // namespace trelm
