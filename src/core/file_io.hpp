#pragma once
// Small POSIX helpers shared by the stores' side files (quantizer and codebook files).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/error.hpp"

namespace trelm {

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close(2) reports write-back errors of some file systems; the caller sees them.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Exactly n bytes from offset, or the system error (EIO when the file ends first).
inline Result<void> read_exact(int fd, unsigned char* p, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (got == 0) return fail(Error::os(EIO));  // the file shrank under us
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return {};
}

}  // namespace trelm
