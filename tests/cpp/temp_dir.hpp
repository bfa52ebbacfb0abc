/*
 * Gives each test object its own empty directory and deletes it and everything in it when the
 * object goes away; two helpers read and write whole files as raw bytes.
 */
#pragma once
// A fresh directory per test, removed afterwards.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace trelm::testing {

class TempDir {
 public:
  TempDir() {
    // The process id keeps separate test processes apart and this counter keeps directories within
    // one process apart, so no two live objects share a path.
    static std::atomic<int> counter{0};
    const char* base = std::getenv("TRELM_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    path_ = root / ("trelm-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears whatever an earlier process with the same id left behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::vector<unsigned char> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace trelm::testing
