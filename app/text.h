// Text tools of the help screens: widths counted in characters (Unicode scalar values), word
// wrapping and whitespace folding, and whole-text writes to the standard streams.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::app {

// Number of characters of UTF-8 text; a byte that does not start a valid sequence counts as one.
size_t char_count(std::string_view s);

// The text followed by spaces up to `width` characters; unchanged when it is already that wide.
// Escape sequences count like any other character.
std::string pad(std::string_view s, size_t width);

// The words of the text (split at Unicode white space) joined by single spaces.
std::string normalize_ws(std::string_view s);

// The words of the text, split at Unicode white space; empty words are dropped.
std::vector<std::string_view> split_words(std::string_view s);

// Greedy word wrap by visible width: an ANSI escape sequence (ESC up to and including the next
// "m") has no width. A word wider than `width` stands alone on its line. Blank input gives one
// empty line.
std::vector<std::string> wrap(std::string_view s, size_t width);

// Bytes of Unicode white space at the start of the text.
size_t leading_ws_bytes(std::string_view s);
// The text without Unicode white space at its start, its end, or both.
std::string_view trim_start_ws(std::string_view s);
std::string_view trim_end_ws(std::string_view s);
std::string_view trim_ws(std::string_view s);

// Writes the text as it is (no newline added) to `fd`, to standard output or to standard error,
// with as few write() calls as the pipe allows, again after EINTR. Returns 0, or the errno of the
// write that failed (the rest of the text is not written).
int write_all(int fd, std::string_view text);
int write_stdout(std::string_view text);
int write_stderr(std::string_view text);

// The exit status of a command whose result is `text` on standard output: 0 once all of it is
// written. When standard output refuses it (a full disk behind a redirection, a closed pipe), the
// line "{command}: cannot write standard output: {}" goes to standard error and the status is 1,
// so that a cut-off result never passes for a whole one.
int emit_stdout(std::string_view command, std::string_view text);

}  // namespace kelvarin::app
