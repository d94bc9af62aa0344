#include "app/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelvarin::app {
namespace {

// Decodes the UTF-8 sequence at s[i] and advances i past it. A malformed byte is returned as
// itself (one character of one byte), so counting never stalls on bad input.
char32_t next_char(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return b0;
  }
  if (i + len > s.size()) {
    ++i;
    return b0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Width of a word with escape sequences given no width.
size_t visible_width(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  bool in_escape = false;
  while (i < s.size()) {
    const char32_t c = next_char(s, i);
    if (in_escape) {
      if (c == U'm') in_escape = false;
    } else if (c == 0x1B) {
      in_escape = true;
    } else {
      ++n;
    }
  }
  return n;
}

}  // namespace

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t c = next_char(s, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string normalize_ws(std::string_view s) {
  std::string out;
  for (std::string_view w : split_words(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

std::vector<std::string> wrap(std::string_view s, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t w = 0;
  for (std::string_view word : split_words(s)) {
    const size_t n = visible_width(word);
    if (w == 0) {
      line.append(word);
    } else if (w + 1 + n > width) {
      lines.push_back(std::move(line));
      line.assign(word);
      w = 0;
    } else {
      line.push_back(' ');
      line.append(word);
      w += 1;
    }
    w += n;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

size_t leading_ws_bytes(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!is_white_space(next_char(s, next))) break;
    i = next;
  }
  return i;
}

std::string_view trim_start_ws(std::string_view s) { return s.substr(leading_ws_bytes(s)); }

std::string_view trim_end_ws(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_char(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_end_ws(trim_start_ws(s)); }

int write_all(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }
int write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

int emit_stdout(std::string_view command, std::string_view text) {
  const int err = write_stdout(text);
  if (err == 0) return 0;
  std::string line(command);
  line += ": cannot write standard output: ";
  line += std::strerror(err);
  line += '\n';
  write_stderr(line);
  return 1;
}

}  // namespace kelvarin::app
