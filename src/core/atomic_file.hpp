#pragma once
// Replacing a file so that a crash leaves either the old content or the new, never a mix: the
// bytes go to a temporary file in the same directory, which is synced and renamed over the target,
// and the directory is synced so that the rename itself survives a crash.
#include <filesystem>
#include <span>

#include "core/error.hpp"

namespace trelm {

// Creates or replaces `path` with `bytes` (a new file gets mode 0666 less the umask). A failure
// is the system error of the step that failed, without context, and leaves the old file as it was.
Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const unsigned char> bytes);

// Deletes the temporaries that write_file_atomically leaves in `dir` when its process dies before
// the rename: nothing else ever removes them, and each is as large as the file it was to replace.
// Only for a directory that no writer can be using (its database lock is held). Best effort: a
// leftover that cannot be removed costs space, nothing else.
void remove_leftover_temporaries(const std::filesystem::path& dir);

}  // namespace trelm
