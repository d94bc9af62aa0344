// Diagnostics are whole lines on standard error, each written with a single write() so that lines
// from concurrent threads never interleave mid-line. No levels, no timestamps: the text says it.
#pragma once

#include <string_view>

namespace kelvarin::common {

// Writes `line` plus a trailing newline with one write() call (retrying on EINTR and on short
// writes, which only happen for very long lines or a full pipe).
void write_stderr_line(std::string_view line);

// Same for standard output (command results).
void write_stdout_line(std::string_view line);

}  // namespace kelvarin::common
