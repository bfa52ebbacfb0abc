#pragma once
// Progress lines and warnings: each line reaches its file descriptor in one write(2), so lines
// from worker threads never interleave, also when the output is a pipe.
#include <string_view>

namespace trelm {

void write_line(int fd, std::string_view line);
inline void print_line(std::string_view line) { write_line(1, line); }
inline void warn_line(std::string_view line) { write_line(2, line); }

}  // namespace trelm
