#pragma once
// Directory creation shared by the database directory and the index folders under it.
#include <filesystem>

#include "core/error.hpp"

namespace trelm {

// Creates `dir` and its missing parents with 0777 (before the umask); existing directories are
// fine. A failure carries the system's error of the creation that failed: a regular file in the
// place of `dir` gives EEXIST, one in the place of a parent gives ENOTDIR.
Result<void> make_directories(const std::filesystem::path& dir);

}  // namespace trelm
