/*
 * Pins down how a TulmError presents itself and how a Poison cell latches its first failure.
 * Table-driven cases build one error per row and compare its display text, numeric code and debug
 * form, then go back from code to kind. Further tests follow an error through errno construction,
 * copies, moves, assignment and a failed Result. The Poison tests set reasons and read them back
 * through check(), first on one thread and then with two setters racing a reader.
 */
#include "tulmdb/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvarin::tulmdb {
namespace {

using Kind = TulmError::Kind;

TEST(TulmErrorTest, DisplayTextAndCodePerKind) {
  struct Case {
    TulmError err;
    std::string display;
    std::optional<int32_t> code;
    std::string debug;
  };
  // Codes run from -1 to -15 with a gap at -11. Unknown has no code, so its row expects an empty
  // optional and skips the round trip below.
  const Case cases[] = {
      {TulmError::memory("oom"), "memory error: oom", -1, R"(Memory("oom"))"},
      {TulmError::invalid_args("x"), "invalid arguments: x", -2, R"(InvalidArgs("x"))"},
      {TulmError::not_found(), "not found", -3, "NotFound"},
      {TulmError::io(IoError::other("disk gone")), "io error: disk gone", -4, R"(Io("disk gone"))"},
      {TulmError::corruption("bad"), "corruption: bad", -5, R"(Corruption("bad"))"},
      {TulmError::exists("cf"), "already exists: cf", -6, R"(Exists("cf"))"},
      {TulmError::conflict("k"), "transaction conflict: k", -7, R"(Conflict("k"))"},
      {TulmError::too_large("v"), "too large: v", -8, R"(TooLarge("v"))"},
      {TulmError::memory_limit("m"), "memory limit reached: m", -9, R"(MemoryLimit("m"))"},
      {TulmError::invalid_db("d"), "invalid database: d", -10, R"(InvalidDb("d"))"},
      {TulmError::locked("l"), "locked: l", -12, R"(Locked("l"))"},
      {TulmError::read_only("r"), "read-only: r", -13, R"(ReadOnly("r"))"},
      {TulmError::busy("b"), "busy: b", -14, R"(Busy("b"))"},
      {TulmError::poisoned("wal group-commit fsync failed: io error: EIO"),
       "poisoned (fail-stop after durability failure): wal group-commit fsync failed: io error: "
       "EIO",
       -15, R"(Poisoned("wal group-commit fsync failed: io error: EIO"))"},
      {TulmError::unknown("?"), "unknown error: ?", std::nullopt, R"(Unknown("?"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.err.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.err), c.display);
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.debug(), c.debug);
    // Every kind with a code comes back as the same kind.
    if (c.code) {
      // Only the kind is compared, since a bare number cannot bring back the text: "oom" is gone
      // once the error is reduced to -1.
      EXPECT_EQ(TulmError::from_code(*c.code).kind(), c.err.kind());
    }
  }
}

TEST(TulmErrorTest, FromCode) {
  struct Case {
    int32_t code;
    Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {-3, Kind::NotFound, "not found"},
      {-4, Kind::Io, "io error: io error"},
      {-10, Kind::InvalidDb, "invalid database: "},
      {-15, Kind::Poisoned, "poisoned (fail-stop after durability failure): "},
      {-11, Kind::Unknown, "unknown error: code -11"},
      {0, Kind::Unknown, "unknown error: code 0"},
      {7, Kind::Unknown, "unknown error: code 7"},
      {-16, Kind::Unknown, "unknown error: code -16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TulmError e = TulmError::from_code(c.code);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.display(), c.display);
  }
  EXPECT_EQ(TulmError::from_code(-4).io_error().kind, IoError::Kind::Other);
}

TEST(TulmErrorTest, IoFromErrnoKeepsKindAndText) {
  TulmError e = TulmError::io_errno(ENOENT, "/x/y");
  EXPECT_TRUE(e.is_io_not_found());
  EXPECT_EQ(e.io_error().os_errno, ENOENT);
  EXPECT_EQ(e.display(), "io error: /x/y: No such file or directory (os error 2)");
  EXPECT_FALSE(TulmError::io_errno(EIO).is_io_not_found());
}

// Copies share what an error carries and moves hand it over; an error built without text (a point
// read's NotFound) answers an empty text and no I/O error.
TEST(TulmErrorTest, CopiesAndMovesKeepKindTextAndIoError) {
  struct Case {
    TulmError err;
    Kind kind;
    std::string text;
    int os_errno;
  };
  // The last row passes text with Kind::Io but no IoError. Its text is expected to be empty,
  // because an Io error answers from its I/O error and not from a plain string.
  const Case cases[] = {
      {TulmError::not_found(), Kind::NotFound, "", 0},
      {TulmError::corruption("sst: corruption detected"), Kind::Corruption,
       "sst: corruption detected", 0},
      {TulmError::invalid_args(""), Kind::InvalidArgs, "", 0},
      {TulmError::io_errno(EIO, "/d/f"), Kind::Io, "/d/f: Input/output error (os error 5)", EIO},
      {TulmError(Kind::Io, "text without an I/O error"), Kind::Io, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.debug());
    auto check = [&](const TulmError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.text(), c.text);
      EXPECT_EQ(e.io_error().os_errno, c.os_errno);
      EXPECT_EQ(e.display(), c.err.display());
    };
    check(c.err);
    TulmError copy = c.err;
    check(copy);
    TulmError moved = std::move(copy);
    check(moved);
    // Passing `moved` as an lvalue leaves it intact, which the assignment to `other` further down
    // relies on.
    Result<std::string> r = fail(moved);
    ASSERT_FALSE(r);
    check(r.error());
    // Assigning over an error with a payload replaces it whole.
    TulmError other = TulmError::busy("x");
    other = moved;
    check(other);
    check(c.err);  // the original is untouched by all of it
  }
}

TEST(PoisonTest, HealthyCellChecksCleanRepeatedly) {
  Poison p;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(p.check().has_value());
  EXPECT_FALSE(p.is_poisoned());
}

TEST(PoisonTest, FirstReasonStays) {
  Poison p;
  // The second reason must be dropped: the check below still expects "disk full", not "later".
  p.set("background flush failed: io error: disk full");
  p.set("manifest persist failed: io error: later");
  auto r = p.check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Poisoned);
  EXPECT_EQ(r.error().display(),
            "poisoned (fail-stop after durability failure): background flush failed: io error: "
            "disk full");
}

TEST(PoisonTest, RacingSettersLeaveExactlyOneWholeMessage) {
  // A cell keeps its first reason, so each round needs a fresh one to give the threads another
  // race.
  for (int round = 0; round < 50; ++round) {
    Poison p;
    std::string a(64, 'a'), b(64, 'b');
    // Only the checker thread appends here, and the main thread reads it after the joins, so it
    // needs no lock. It stays empty if every check ran before the first set.
    std::vector<std::string> seen;
    std::thread ta([&] { p.set(a); });
    std::thread tb([&] { p.set(b); });
    // A checker running alongside never sees a partial or empty message once it sees the flag.
    std::thread tc([&] {
      for (int i = 0; i < 50; ++i) {
        if (auto r = p.check(); !r) seen.push_back(r.error().text());
      }
    });
    ta.join();
    tb.join();
    tc.join();
    auto r = p.check();
    ASSERT_FALSE(r.has_value());
    const std::string& msg = r.error().text();
    ASSERT_TRUE(msg == a || msg == b) << msg;
    // Each message seen during the race must equal the final one, so a reason that was once
    // visible is never replaced by the losing setter's.
    for (const auto& s : seen) ASSERT_EQ(s, msg);
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
