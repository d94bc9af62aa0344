#include "tulmdb/flush/write_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelvarin::tulmdb {
namespace {

using namespace std::chrono_literals;

Status ok() { return {}; }

// A rotation waits for the commit already admitted, and holds back one that arrives meanwhile
// until it ends: no commit is ever half in the old memtable and log and half in the new ones.
TEST(WriteGate, RotationWaitsForAdmittedCommitsAndHoldsBackNewOnes) {
  WriteGate gate;
  ASSERT_TRUE(gate.admit(ok, [] { return true; }));

  std::atomic<bool> rotating{false};
  std::thread rotation([&] {
    EXPECT_TRUE(gate.begin_rotation(true, [] { return true; }));
    rotating = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rotating.load()) << "rotation began while a commit was in flight";
  gate.release();
  rotation.join();
  ASSERT_TRUE(rotating.load());

  std::atomic<bool> admitted{false};
  std::thread writer([&] {
    EXPECT_TRUE(gate.admit(ok, [] { return true; }));
    admitted = true;
  });
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(admitted.load()) << "a commit was admitted during the rotation";
  gate.end_rotation();
  writer.join();
  EXPECT_TRUE(admitted.load());
  gate.release();
}

// A rotation another one has begun is skipped unless forced; an unwanted one changes nothing.
TEST(WriteGate, ConcurrentRotationIsSkippedUnlessForced) {
  WriteGate gate;
  ASSERT_TRUE(gate.begin_rotation(false, [] { return true; }));
  EXPECT_FALSE(gate.begin_rotation(false, [] { return true; }));

  std::atomic<bool> second{false};
  std::thread forced([&] {
    EXPECT_TRUE(gate.begin_rotation(true, [] { return true; }));
    second = true;
    gate.end_rotation();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second.load());
  gate.end_rotation();
  forced.join();
  EXPECT_TRUE(second.load());

  EXPECT_FALSE(gate.begin_rotation(true, [] { return false; }));
  EXPECT_TRUE(gate.admit(ok, [] { return true; }));  // not left rotating
  gate.release();
}

// A writer stalled for room gives up with the check's error (the database failed meanwhile), and
// one woken after room was made gets in.
TEST(WriteGate, StalledWriterSeesFailureAndRoom) {
  WriteGate gate;
  std::atomic<bool> failed{false};
  std::atomic<bool> room{false};
  std::thread stalled([&] {
    auto r = gate.admit(
        [&]() -> Status {
          if (failed) return fail(TulmError::poisoned("disk on fire"));
          return {};
        },
        [&] { return room.load(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TulmError::Kind::Poisoned);
  });
  std::this_thread::sleep_for(20ms);
  failed = true;
  gate.wake();
  stalled.join();

  std::thread waiting([&] { EXPECT_TRUE(gate.admit(ok, [&] { return room.load(); })); });
  std::this_thread::sleep_for(20ms);
  gate.change_and_wake([&] { room = true; });
  waiting.join();
  gate.release();
}

}  // namespace
}  // namespace kelvarin::tulmdb
