/*
 * Copies a line and its newline into one buffer and writes that to standard error or standard
 * output, so both normally leave in one call.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvarin::common {
namespace {

void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing diagnostics channel
    }
    // After a short write the next pass sends just the bytes not yet taken.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void write_stderr_line(std::string_view line) { write_line(STDERR_FILENO, line); }
void write_stdout_line(std::string_view line) { write_line(STDOUT_FILENO, line); }

}  // namespace kelvarin::common
