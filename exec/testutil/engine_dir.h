// Engines opened for tests over a directory of their own, their start-up lines kept off the
// test's output.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "exec/engine.h"

namespace kelvarin::exec::testing {

// A self-contained engine under `path`; null, with a failure recorded, when it does not open.
inline std::shared_ptr<Engine> open_quietly(const std::string& path) {
  ::testing::internal::CaptureStderr();
  auto e = Engine::open(path);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(e) << e.error().display();
  return e ? *e : nullptr;
}

// An engine over a directory of its own, opened again over it or started afresh over a new one.
// The embedded group stages snapshots under $TMPDIR, so TMPDIR names the directory meanwhile.
class EngineDir {
 protected:
  // The engine closed and opened again over the same directory.
  void reopen() {
    engine_.reset();
    engine_ = open_quietly(dir_->path());
    ASSERT_NE(engine_, nullptr);
  }
  // A new engine over a new empty directory.
  void fresh() {
    engine_.reset();
    tmpdir_.reset();
    dir_ = std::make_unique<common::TempDir>();
    tmpdir_ = std::make_unique<common::testutil::ScopedEnv>("TMPDIR", dir_->path());
    reopen();
  }

  std::unique_ptr<common::TempDir> dir_ = std::make_unique<common::TempDir>();
  std::unique_ptr<common::testutil::ScopedEnv> tmpdir_ =
      std::make_unique<common::testutil::ScopedEnv>("TMPDIR", dir_->path());
  std::shared_ptr<Engine> engine_;
};

}  // namespace kelvarin::exec::testing
