#pragma once
// Directory creation shared by the database directory and the index folders under it.
#include <filesystem>

#include "core/error.hpp"

namespace trelm {

// Creates `dir` and its missing parents with 0777 (before the umask); existing directories are
// fine. A failure carries the system's error of the creation that failed: a regular file in the
// place of `dir` gives EEXIST, one in the place of a parent gives ENOTDIR.
Result<void> make_directories(const std::filesystem::path& dir);

// Removes a file's directory entry so that the removal survives a crash (the directory is synced).
// A file that is not there counts as removed.
Result<void> remove_file_durably(const std::filesystem::path& file);

}  // namespace trelm
