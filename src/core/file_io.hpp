#pragma once
// The POSIX file helpers of the database directory: owned descriptors, loops that read or write
// every byte, whole-file reads, and the one way its files are opened (never through a planted
// link, never blocking on a FIFO, never anything but a regular file).
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace trelm {

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The caller owns the descriptor from now on.
  int release() { return std::exchange(fd_, -1); }
  // close(2) reports write-back errors of some file systems; the caller sees them.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The message of a directory entry that is there but is neither a regular file nor a directory (a
// FIFO, a device, a socket). A directory gives EISDIR, a symbolic link ELOOP.
inline constexpr const char* NOT_A_REGULAR_FILE = "not a regular file";

// Opens a file of the database directory with `flags` (O_CLOEXEC is added). A symbolic link in its
// place is not followed, a FIFO does not block the open, and anything but a regular file is
// refused: the system error (os_code() set: ENOENT, ELOOP, EISDIR, ...) or NOT_A_REGULAR_FILE.
Result<Fd> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Exactly n bytes from offset, or the system error (EIO when the file ends first).
Result<void> read_exact(int fd, unsigned char* p, size_t n, uint64_t offset);
// All n bytes at the file position, or the system error.
Result<void> write_all(int fd, const void* data, size_t n);
// All n bytes at offset, or the system error (EIO if the system accepts none).
Result<void> pwrite_all(int fd, const void* data, size_t n, uint64_t offset);

// The whole of a regular file opened by open_regular. `size_ok`, when given, sees the size before
// anything is allocated and may refuse it (its error is passed on), so that a damaged or foreign
// file never sizes an allocation; a size that memory cannot hold is refused as well.
Result<std::vector<unsigned char>> read_whole_file(const std::filesystem::path& path,
                                                   const std::function<Result<void>(uint64_t size)>& size_ok = {});

// Creates `path`, which must not exist (EEXIST otherwise, also for a link in its place), holding
// `bytes`, synced to disk (mode 0666 less the umask). On failure the file is removed again.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);

// Syncs a directory, so that the entries made in it survive a crash. File systems that cannot
// sync a directory count as done.
Result<void> sync_directory(const std::filesystem::path& dir);

}  // namespace trelm
