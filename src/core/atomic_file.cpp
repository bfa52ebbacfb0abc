#include "core/atomic_file.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "core/file_io.hpp"

namespace trelm {

namespace {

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
  // Created anew (a link planted at the name is not followed) and synced before the rename.
  TRELM_TRY_VOID(write_new_file(tmp, bytes));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail_os(err);
  }
  return sync_directory(dir);
}

}  // namespace trelm
