#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace trelm {

namespace {

Result<void> write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_os(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename has happened all the same.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail_os(err);
  return {};
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A name of our own per process and call, so that concurrent writers never share a temporary.
  std::string name = path.filename().string();
  name.insert(0, 1, '.');
  name.append(".tmp.").append(std::to_string(::getpid())).append(".");
  name.append(std::to_string(counter.fetch_add(1, std::memory_order_relaxed)));
  const std::filesystem::path tmp = dir / name;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail_os(errno);
  auto written = write_all(fd, bytes.data(), bytes.size());
  if (written && ::fsync(fd) != 0) written = fail_os(errno);
  if (::close(fd) != 0 && written) written = fail_os(errno);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail_os(errno);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  return sync_directory(dir);
}

}  // namespace trelm
