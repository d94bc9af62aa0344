// Whole files as bytes, for tests that inspect or damage what a component wrote.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace kelvarin::common::testutil {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents with `bytes`.
inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kelvarin::common::testutil
