// A directory that exists for the life of the object and is removed with everything in it after.
// Tests create real stores in these; KELVARIN_TEST_TMPDIR (else TMPDIR, else /tmp) is the parent.
#pragma once

#include <string>

namespace kelvarin::common {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kelvarin");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string sub(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace kelvarin::common
