/*
 * Makes a uniquely named directory under a parent taken from the environment and deletes the tree
 * on destruction.
 */
#include "common/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/error.h"

namespace kelvarin::common {

TempDir::TempDir(std::string_view prefix) {
  const char* parent = std::getenv("KELVARIN_TEST_TMPDIR");
  if (parent == nullptr || *parent == '\0') parent = std::getenv("TMPDIR");
  if (parent == nullptr || *parent == '\0') parent = "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  std::string tmpl = std::string(parent) + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl becomes the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) KV_FATAL("cannot create temporary directory " + tmpl);
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Passing ec keeps a file system error from being thrown out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

}  // namespace kelvarin::common
