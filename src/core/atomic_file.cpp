#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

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

// ".<name>.tmp.<pid>.<counter>", as write_file_atomically names its temporaries.
bool is_temporary_name(std::string_view name) {
  const size_t tmp = name.rfind(".tmp.");
  if (name.size() < 2 || name[0] != '.' || tmp == std::string_view::npos || tmp < 2) return false;
  const std::string_view numbers = name.substr(tmp + 5);
  const size_t dot = numbers.find('.');
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dot != std::string_view::npos && digits(numbers.substr(0, dot)) && digits(numbers.substr(dot + 1));
}

}  // namespace

void remove_leftover_temporaries(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (is_temporary_name(it->path().filename().string()) && it->is_regular_file(ignored))
      std::filesystem::remove(it->path(), ignored);
  }
}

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
