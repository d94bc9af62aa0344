// Where fuzz targets keep the files they write for each input. A disk file system charges every
// small file written, truncated or unlinked with block writeback (ext4 flushes a file truncated and
// rewritten at its close), which can cost more than the decoding under test; tmpfs costs a copy.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kelvarin::common {

// The parent for scratch directories: KELVARIN_TEST_TMPDIR when it is set, else /dev/shm when it
// is a writable directory, else TMPDIR, else /tmp.
inline std::string scratch_parent() {
  if (const char* p = std::getenv("KELVARIN_TEST_TMPDIR"); p != nullptr && *p != '\0') return p;
  struct stat st{};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  if (const char* p = std::getenv("TMPDIR"); p != nullptr && *p != '\0') return p;
  return "/tmp";
}

// Makes common::TempDir (which reads KELVARIN_TEST_TMPDIR) create its directories there. Call it
// before the first TempDir, from LLVMFuzzerInitialize.
inline void use_scratch_parent() { ::setenv("KELVARIN_TEST_TMPDIR", scratch_parent().c_str(), 1); }

}  // namespace kelvarin::common
