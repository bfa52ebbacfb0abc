#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>

namespace trelm {

Result<Fd> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  int raw;
  do raw = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail_os(errno);
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
  if (S_ISDIR(st.st_mode)) return fail_os(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(NOT_A_REGULAR_FILE);
  // Regular files never block; the flag only kept a FIFO from holding up the open.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return fail_os(errno);
  return fd;
}

Result<void> read_exact(int fd, unsigned char* p, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (got == 0) return fail_os(EIO);  // the file shrank under us
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return {};
}

namespace {

// Hands `write(p, left, done)` the rest of the bytes until it has taken them all; `write` returns
// what write(2) does. EINTR is retried; a write that takes nothing is EIO.
template <class Write>
Result<void> write_every_byte(const void* data, size_t n, const Write& write) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t done = 0; done < n;) {
    const ssize_t w = write(p + done, n - done, done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail_os(errno);
    if (w == 0) return fail_os(EIO);
    done += static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

Result<void> write_all(int fd, const void* data, size_t n) {
  return write_every_byte(data, n, [fd](const unsigned char* p, size_t left, size_t) { return ::write(fd, p, left); });
}

Result<void> pwrite_all(int fd, const void* data, size_t n, uint64_t offset) {
  return write_every_byte(data, n, [fd, offset](const unsigned char* p, size_t left, size_t done) {
    return ::pwrite(fd, p, left, static_cast<off_t>(offset + done));
  });
}

Result<std::vector<unsigned char>> read_whole_file(const std::filesystem::path& path,
                                                   const std::function<Result<void>(uint64_t size)>& size_ok) {
  Fd fd = TRELM_TRY(open_regular(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size_ok) TRELM_TRY_VOID(size_ok(size));
  std::vector<unsigned char> bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {  // a damaged size, say a hole far past the end
    return fail("file too large: " + std::to_string(size) + " bytes");
  } catch (const std::length_error&) {
    return fail("file too large: " + std::to_string(size) + " bytes");
  }
  TRELM_TRY_VOID(read_exact(fd.get(), bytes.data(), bytes.size(), 0));
  return bytes;
}

Result<void> write_new_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  Fd fd = TRELM_TRY(open_regular(path, O_WRONLY | O_CREAT | O_EXCL));
  auto written = write_all(fd.get(), bytes.data(), bytes.size());
  if (written) {
    int rc;
    do rc = ::fsync(fd.get());
    while (rc != 0 && errno == EINTR);
    if (rc != 0) written = fail_os(errno);
  }
  if (fd.close() != 0 && written) written = fail_os(errno);
  if (!written) ::unlink(path.c_str());
  return written;
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return fail_os(errno);
  Fd fd(raw);
  int rc;
  do rc = ::fsync(fd.get());
  while (rc != 0 && errno == EINTR);
  const int err = errno;
  // Some file systems cannot sync a directory; the entries are made all the same.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail_os(err);
  return {};
}

}  // namespace trelm
