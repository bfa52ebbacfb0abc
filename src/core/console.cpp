#include "core/console.hpp"

#include <string>

#include "core/file_io.hpp"

namespace trelm {

void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // Python may have buffered text on the same descriptor; we only promise our own line is whole.
  (void)write_all(fd, buf.data(), buf.size());  // nowhere to report a failed report
}

}  // namespace trelm
