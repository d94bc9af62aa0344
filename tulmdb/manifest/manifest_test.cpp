/*
 * Pins the manifest's byte format and its file handling from both ends. Hand-written byte strings
 * are compared with what encode() produces and fed to decode(), so that matching mistakes in the
 * two cannot hide each other. Damaged bytes, mostly given a correct CRC again by with_crc(), must
 * all end in the same Corruption error. The file tests then go through save() and load() in a
 * temporary directory, with FaultFileOps making writes and syncs fail or simulating a crash. Last,
 * a seeded mutation loop feeds edited encodings to the decoder. The tests share only the small
 * builders at the top, no state.
 */
#include "tulmdb/manifest/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "common/testutil/hex.h"

namespace kelvarin::tulmdb {
namespace {

using common::testutil::spaced_hex;
using common::testutil::unhex;

std::string le32(uint32_t v) {
  std::string s;
  common::put_le32(s, v);
  return s;
}
std::string le64(uint64_t v) {
  std::string s;
  common::put_le64(s, v);
  return s;
}
// The CRC covers every byte before it and is stored little-endian as the last four bytes. Cases
// built with this pass the checksum, so a rejection has to come from a check behind it.
std::string with_crc(std::string body) { return body + le32(common::crc32(body)); }
// The fixed part of the file is 24 bytes: magic, version 1, then two 64-bit numbers. The family
// count is not included, so callers append it themselves, and a body made of this alone is
// incomplete.
std::string header(uint64_t next_file, uint64_t last_seq) {
  return unhex("46 4d 4b 46") + le32(1) + le64(next_file) + le64(last_seq);
}

using common::testutil::read_file;
using common::testutil::write_file;

// Leaves partition, tier and created_ns unset. A manifest made only of such tables has no optional
// sections after its families, which lets tests append section bytes by hand.
SstMeta table(uint64_t id, uint32_t level, std::string smallest, std::string largest) {
  SstMeta t;
  t.id = id;
  t.level = level;
  t.entries = 10;
  t.tombstones = 2;
  t.max_seq = 99;
  t.klog_bytes = 4096;
  t.vlog_bytes = 0;
  t.smallest = std::move(smallest);
  t.largest = std::move(largest);
  return t;
}

// A failing ASSERT_FALSE returns from this helper only, not from the test that called it, so a
// loop over many inputs goes on to the next one.
void expect_corrupt(std::string_view bytes) {
  auto r = Manifest::decode(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Corruption);
  EXPECT_EQ(r.error().display(), "corruption: manifest: corrupt or invalid");
}

// ---------------------------------------------------------------------------------------------
// Exact bytes

TEST(ManifestBytes, EmptyManifestIsHeaderCountAndCrc) {
  // Magic "FMKF" in file order, version 1, next_file 1, last_seq 0, no column families.
  const std::string golden = unhex(
      "46 4d 4b 46  01 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00"
      "  12 96 9e f6");
  // Both sides are turned into spaced hex so that a mismatch prints as readable bytes.
  EXPECT_EQ(spaced_hex(Manifest::empty().encode()), spaced_hex(golden));
  auto m = Manifest::decode(golden);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Manifest::empty());
}

// The layout tag is written only for the unified layout; the per-family layout is recognised by
// its absence. With no families there are no section counts either, so the tag comes right after
// the zero family count.
TEST(ManifestBytes, EmptyUnifiedManifestEndsWithTheLayoutTag) {
  const std::string golden = unhex(
      "46 4d 4b 46  01 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00"
      "  54 55 4c 4d 57 41 4c 31  01"  // "TULMWAL1", unified
      "  2e b0 b8 92");
  Manifest m;
  m.wal_layout = WalLayout::Unified;
  EXPECT_EQ(spaced_hex(m.encode()), spaced_hex(golden));
  auto back = Manifest::decode(golden);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->wal_layout, WalLayout::Unified);
  EXPECT_TRUE(back->cfs.empty());
}

// Distinct values make a swapped pair of fields show up. The entry is id 7, level 1, entries 80
// 01, tombstones 0, max_seq ac 02, klog 5, vlog 6, then the two length-prefixed keys. Varints put
// the low seven bits first: 300 is 2 * 128 + 44, so 44 with the continuation bit gives ac,
// followed by 02.
TEST(ManifestBytes, TableEntryFieldOrder) {
  Manifest m;
  m.next_file = 0x0102;
  m.last_seq = 300;
  SstMeta t = table(7, 1, "a", "zz");
  t.entries = 128;  // two-byte varint
  t.tombstones = 0;
  t.max_seq = 300;
  t.klog_bytes = 5;
  t.vlog_bytes = 6;
  m.cfs.push_back(CfManifest{"cf", std::string("\x01\x02", 2), {t}});
  // A hex escape takes in every hex digit that follows it, so "\x02" and "cf" must stay separate
  // literals: joined, the c and the f would become part of the escape. Pieces holding a zero byte
  // need an explicit length, because a plain C string ends there.
  const std::string expected =
      with_crc(header(0x0102, 300) + "\x01" +
               "\x02"
               "cf" +
               std::string("\x02\x01\x02", 3) + "\x01" + "\x07\x01\x80\x01" +
               std::string("\x00", 1) + "\xac\x02\x05\x06" +
               "\x01"
               "a"
               "\x02"
               "zz");
  EXPECT_EQ(m.encode(), expected);
  auto back = Manifest::decode(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(ManifestBytes, TierOnlyWritesEmptyPartitionSectionThenTiers) {
  Manifest m;
  SstMeta t = table(1, 0, "", "");
  // With these at zero the expected bytes have a run of nine zeros after the id: six remaining
  // numbers, two key lengths and the count of section A. Section A must be written although it is
  // empty, because sections are told apart by position alone; an empty section C at the end is
  // left out.
  t.entries = t.tombstones = t.max_seq = t.klog_bytes = 0;
  t.tier = "hdd";
  m.cfs.push_back(CfManifest{"a", "", {t}});
  // Header, one cf ("a", empty config, one table of seven zero varints and two empty keys), then
  // section A with K = 0, section B with one pair (index 0, "hdd"), and nothing after it.
  const std::string expected = with_crc(header(1, 0) + "\x01" +
                                        "\x01"
                                        "a" +
                                        std::string("\x00\x01", 2) + "\x01" + std::string(9, '\0') +
                                        std::string("\x01\x00", 2) +
                                        "\x03"
                                        "hdd");
  EXPECT_EQ(m.encode(), expected);
  auto back = Manifest::decode(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

// The unified tag follows the optional sections, so their counts are written even when no table
// has an optional field.
TEST(ManifestBytes, UnifiedWithTwoFamiliesEndsWithSixZeroCounts) {
  Manifest m;
  m.wal_layout = WalLayout::Unified;
  m.cfs.push_back(CfManifest{"a", "", {}});
  m.cfs.push_back(CfManifest{"b", "", {}});
  const std::string bytes = m.encode();
  const std::string tail = std::string(6, '\0') + "TULMWAL1" + "\x01";
  // Keeps the unsigned subtraction below from wrapping: the tail is 6 + 8 + 1 = 15 bytes and the
  // CRC another 4.
  ASSERT_GT(bytes.size(), tail.size() + 4);
  // Offset 24 is the first byte after the fixed header. Family b starts right after a's empty
  // config and zero table count, so the optional sections come after all families and not inside
  // each one.
  EXPECT_EQ(bytes.substr(bytes.size() - 4 - tail.size(), tail.size()), tail);
  EXPECT_EQ(bytes.substr(24, 7), std::string("\x02\x01"
                                             "a"
                                             "\x00\x00\x01"
                                             "b",
                                             7));
  auto back = Manifest::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(ManifestBytes, CreationTimesNeedSectionsAAndB) {
  Manifest m;
  SstMeta t0 = table(1, 0, "a", "b");
  SstMeta t1 = table(2, 0, "c", "d");
  // Only the second table has a time, so section C holds a single pair, and the first table must
  // read back as having none.
  t1.created_ns = 5;
  m.cfs.push_back(CfManifest{"x", "", {t0, t1}});
  const std::string bytes = m.encode();
  // ... sections A and B with K = 0, section C: one pair (index 1, 5), then the CRC.
  EXPECT_EQ(bytes.substr(bytes.size() - 4 - 5, 5), std::string("\x00\x00\x01\x01\x05", 5));
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(ManifestRoundTrip, EveryFieldAndOrderSurvive) {
  Manifest m;
  m.next_file = 1ull << 40;
  // Sequence numbers may use all 64 bits, unlike table numbers, whose top bit decode() refuses.
  m.last_seq = ~0ull;
  m.wal_layout = WalLayout::Unified;
  SstMeta a = table(3, 0, std::string("\x00\xff", 2), "k");
  a.partition = "";  // empty but present
  a.created_ns = 0;  // zero but present
  SstMeta b = table(9, 6, "m", "n");
  b.tier = "";
  // As a varint this takes ten bytes, the longest a 64-bit value can need.
  b.vlog_bytes = ~0ull;
  SstMeta c = table(4, 6, "p", "q");
  c.partition = "p-1";
  c.tier = "cold";
  c.created_ns = 1'700'000'000'000'000'000ull;
  m.cfs.push_back(CfManifest{"zeta", std::string("cfg\x00bytes", 9), {a, b, c}});
  m.cfs.push_back(CfManifest{"alpha", "", {}});
  m.cfs.push_back(CfManifest{"\xc3\xa9t\xc3\xa9", "x", {table(1, 0, "", "")}});
  // Names that keep the family inside its own directory, as older databases may hold them.
  m.cfs.push_back(CfManifest{"../x/./y/..z", "", {}});
  auto back = Manifest::decode(m.encode());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->cfs[0].ssts[0].partition, std::optional<std::string>(""));
  EXPECT_EQ(back->cfs[0].ssts[0].created_ns, std::optional<uint64_t>(0));
  // An absent partition must not come back as an empty one; the format keeps them apart by writing
  // a pair only for a table that has the field.
  EXPECT_FALSE(back->cfs[0].ssts[1].partition.has_value());
}

TEST(ManifestRoundTrip, LaterPairForTheSameIndexWins) {
  Manifest m;
  m.cfs.push_back(CfManifest{"a", "", {table(1, 0, "", "")}});
  std::string body = m.encode();
  // Cuts off the CRC. The one table has no optional fields, so the body ends with its entry and
  // the next byte appended is the count of section A.
  body.resize(body.size() - 4);
  body += std::string(
      "\x02\x00\x01"
      "x"
      "\x00\x01"
      "y",
      8);  // section A: two pairs for index 0
  auto back = Manifest::decode(with_crc(body));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->cfs[0].ssts[0].partition, std::optional<std::string>("y"));
}

// Without tables the answer is last_seq, 50. A table whose newest version is 70 raises it to 70,
// since numbers handed out after a reopen must lie above everything already stored.
TEST(ManifestRoundTrip, MaxSeqCoversTablesAndLastSeq) {
  Manifest m;
  m.last_seq = 50;
  EXPECT_EQ(m.max_seq(), 50u);
  SstMeta t = table(1, 0, "a", "b");
  t.max_seq = 70;  // a flush recorded a table newer than the last MANIFEST's visible sequence
  m.cfs.push_back(CfManifest{"a", "", {t}});
  EXPECT_EQ(m.max_seq(), 70u);
}

// ---------------------------------------------------------------------------------------------
// Rejections

TEST(ManifestDecode, RejectsStructuralDefects) {
  Manifest one;
  one.cfs.push_back(CfManifest{"a", "", {table(1, 0, "", "")}});
  // A valid body without optional sections or CRC; the section cases below append their broken
  // bytes to it.
  std::string body_one = one.encode();
  body_one.resize(body_one.size() - 4);

  Manifest tagged;
  // The shift binds before the or, so the number is 4 with bit 63 set.
  tagged.cfs = {CfManifest{"a", "", {table(uint64_t{1} << 63 | 4, 1, "a", "b")}}};
  Manifest twice;
  twice.cfs = {CfManifest{"a", "", {}}, CfManifest{"a", "", {table(2, 1, "", "")}}};
  // Table numbers must be unique across the whole database, not only within one family.
  Manifest one_number;
  one_number.cfs = {CfManifest{"a", "", {table(4, 1, "a", "b")}},
                    CfManifest{"b", "", {table(4, 1, "a", "b")}}};
  Manifest one_number_in_a_family;
  // The two tables numbered 4 have a 3 between them, so a check that compared only neighbours
  // would miss the repeat.
  one_number_in_a_family.cfs = {
      CfManifest{"a", "", {table(4, 0, "a", "b"), table(3, 1, "a", "b"), table(4, 2, "a", "b")}}};

  const std::string h = header(1, 0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Apart from the first two, every input has a correct CRC. The level written as 80 80 80 80 10
  // is 2^32, which would pass as level 0 if it were cut to 32 bits, and 0x42 is level 66. The
  // counts ff ff ff ff 0f (2^32 - 1) and ff ff 03 (65535) claim far more entries than there are
  // bytes. The bad varint runs to eleven bytes, one more than 64 bits can need. A partition index
  // of 1 is out of range for a single table, as indexes start at 0.
  std::vector<Case> cases = {
      {"shorter than 8 bytes", std::string("\x46\x4d\x4b\x46\x01\x00\x00", 7)},
      {"empty", ""},
      {"28 bytes with good crc, magic and version", with_crc(h)},
      {"version 2", with_crc(unhex("46 4d 4b 46") + le32(2) + le64(1) + le64(0) + "\x00")},
      {"wrong magic", with_crc(unhex("46 4d 4b 47") + le32(1) + le64(1) + le64(0) + "\x00")},
      {"tag followed by 0", with_crc(h + std::string("\x00", 1) + "TULMWAL1" + '\0')},
      {"tag followed by two bytes", with_crc(h + std::string("\x00", 1) + "TULMWAL1\x01\x01")},
      {"tag without its byte", with_crc(h + std::string("\x00", 1) + "TULMWAL1")},
      {"trailing garbage", with_crc(h + std::string("\x00\x07", 2))},
      {"name past the end", with_crc(h + "\x01\x09"
                                         "ab")},
      {"name not UTF-8", with_crc(h + "\x01\x02\xc3\x28" + std::string("\x00\x00", 2))},
      {"surrogate in name", with_crc(h + "\x01\x03\xed\xa0\x80" + std::string("\x00\x00", 2))},
      {"overlong in name", with_crc(h + "\x01\x02\xc0\xaf" + std::string("\x00\x00", 2))},
      {"name leading out of its directory",
       with_crc(h + "\x01\x04a/.." + std::string("\x00\x00", 2))},
      {"NUL in name",
       with_crc(h + "\x01\x03a" + std::string("\x00", 1) + "b" + std::string("\x00\x00", 2))},
      {"one name twice", twice.encode()},
      {"table number with the top bit set", tagged.encode()},
      {"next table number with the top bit set", with_crc(header(uint64_t{1} << 63, 0) + "\x00")},
      {"one table number in two families", one_number.encode()},
      {"one table number twice in a family", one_number_in_a_family.encode()},
      {"cf count beyond the bytes", with_crc(h + "\xff\xff\xff\xff\x0f")},
      {"table count beyond the bytes", with_crc(h + "\x01\x01"
                                                    "a"
                                                    "\x00\xff\xff\x03")},
      {"bad varint", with_crc(h + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01")},
      {"table ends after its fourth varint", with_crc(h +
                                                      "\x01\x01"
                                                      "a" +
                                                      std::string("\x00\x01\x01\x00\x00\x00", 6))},
      {"level beyond 32 bits",
       with_crc(h +
                "\x01\x01"
                "a" +
                std::string("\x00\x01\x01", 3) + "\x80\x80\x80\x80\x10" + std::string(7, '\0'))},
      {"level deeper than a merge writes",
       with_crc(h +
                "\x01\x01"
                "a" +
                std::string("\x00\x01\x01", 3) + "\x42" + std::string(7, '\0'))},
      {"partition index equal to the table count",
       with_crc(body_one + std::string("\x01\x01\x01", 3) + "x")},
      {"partition name not UTF-8", with_crc(body_one + std::string("\x01\x00\x01\xff", 4))},
      {"section A ends inside a pair", with_crc(body_one + std::string("\x01\x00", 2))},
      {"tier index out of range", with_crc(body_one + std::string("\x00\x01\x05\x01", 4) + "t")},
      {"creation time index out of range",
       with_crc(body_one + std::string("\x00\x00\x01\x01\x05", 5))},
      {"creation time missing", with_crc(body_one + std::string("\x00\x00\x01\x00", 4))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_corrupt(c.bytes);
  }
}

TEST(ManifestDecode, AnyChangedByteOrDroppedTailFailsTheCrc) {
  Manifest m;
  SstMeta t = table(5, 1, "aa", "zz");
  t.tier = "t";
  m.cfs.push_back(CfManifest{"cf", "cfg", {t}});
  m.wal_layout = WalLayout::Unified;
  const std::string good = m.encode();
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // The exclusive or flips exactly one bit, so the byte always changes, and CRC-32 detects every
    // single-bit error. The loop also runs over the four stored CRC bytes.
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    SCOPED_TRACE(i);
    expect_corrupt(bad);
  }
  // One byte short, the last four bytes are the end of the body plus three CRC bytes, which no
  // longer match what precedes them.
  expect_corrupt(std::string_view(good).substr(0, good.size() - 1));
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(ManifestFile, MissingFileLoadsAsEmpty) {
  common::TempDir dir;
  auto m = Manifest::load(manifest_path(dir.path()));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Manifest::empty());
  EXPECT_EQ(m->next_file, 1u);
  EXPECT_EQ(m->wal_layout, WalLayout::PerColumnFamily);
}

TEST(ManifestFile, UnreadableFileIsIoAndDamagedFileIsCorruption) {
  common::TempDir dir;
  const std::string path = manifest_path(dir.path());
  // A directory makes the read fail for every user, whereas taking away permissions would not stop
  // root.
  ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);  // a directory where the file should be
  auto r = Manifest::load(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
  // The directory has to go before the save below, because a file cannot be renamed over a
  // directory.
  ASSERT_EQ(::rmdir(path.c_str()), 0);

  Manifest m;
  m.cfs.push_back(CfManifest{"a", "", {table(1, 0, "a", "b")}});
  ASSERT_TRUE(m.save(path).has_value());
  std::string bytes = read_file(path);
  write_file(path, bytes.substr(0, bytes.size() / 2));
  auto truncated = Manifest::load(path);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().display(), "corruption: manifest: corrupt or invalid");
  // An existing file of zero bytes is an error, unlike a missing one: taking it for an empty
  // manifest would silently drop every family.
  write_file(path, "");
  EXPECT_FALSE(Manifest::load(path).has_value());
}

TEST(ManifestFile, SaveReplacesWholeFileAndReusesALeftoverTemporary) {
  common::TempDir dir;
  const std::string path = manifest_path(dir.path());
  // The leftover is much longer than the new manifest, so if save() did not truncate it, old bytes
  // would follow the new ones and the comparison below would fail.
  write_file(path + ".tmp", std::string(10000, 'x'));  // left behind by an interrupted save
  Manifest m;
  m.last_seq = 7;
  m.cfs.push_back(CfManifest{"a", "c", {table(1, 0, "a", "b")}});
  ASSERT_TRUE(m.save(path).has_value());
  EXPECT_EQ(read_file(path), m.encode());
  EXPECT_FALSE(std::ifstream(path + ".tmp").good());
  m.cfs.clear();
  m.last_seq = 8;
  ASSERT_TRUE(m.save(path).has_value());
  auto back = Manifest::load(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. The saved file
  // must have the usual mode of a new file, for example 0644 under a mask of 022.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(st.st_mode & 0777), static_cast<unsigned>(0666 & ~mask));
}

TEST(ManifestFile, FailedSaveKeepsThePreviousFileAndPoisons) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  const std::string path = manifest_path(dir.path());
  Manifest before;
  before.last_seq = 1;
  ASSERT_TRUE(before.save(path, ops).has_value());

  Manifest after;
  after.last_seq = 2;
  // Both faults hit the temporary file before the rename, so the real MANIFEST is never touched
  // and still loads with last_seq 1.
  for (const char* what : {"sync", "write"}) {
    SCOPED_TRACE(what);
    if (std::string_view(what) == "sync") {
      ops->fail_syncs("MANIFEST.tmp");
    } else {
      ops->fail_writes("MANIFEST.tmp");
    }
    // A new Poison in each round, so that the second failure cannot pass on the poisoning left by
    // the first.
    Poison poison;
    auto r = save_manifest_or_poison(after, dir.path(), poison, ops);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
    auto check = poison.check();
    ASSERT_FALSE(check.has_value());
    // The caller gets the plain Io error, while the poison wraps that same text in its own
    // message.
    EXPECT_EQ(check.error().display(),
              "poisoned (fail-stop after durability failure): manifest persist failed: " +
                  r.error().display());
    auto kept = Manifest::load(path, ops);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->last_seq, 1u);
  }

  // The same ops now let the save through: an injected fault does not outlast the save it broke,
  // and a successful save leaves the poison clear.
  Poison poison;
  ASSERT_TRUE(save_manifest_or_poison(after, dir.path(), poison, ops).has_value());
  EXPECT_FALSE(poison.is_poisoned());
  EXPECT_EQ(Manifest::load(path, ops)->last_seq, 2u);
}

// The directory sync comes after the rename: the new file is in place, but until that sync it
// may not survive a power loss, so the save fails and poisons as a failed file sync does.
TEST(ManifestFile, FailedDirectorySyncFailsTheSaveAndPoisons) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  Manifest m;
  m.last_seq = 7;
  ops->fail_dir_syncs(dir.path());
  Poison poison;
  auto r = save_manifest_or_poison(m, dir.path(), poison, ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
  EXPECT_TRUE(poison.is_poisoned());
  EXPECT_EQ(ops->failed_syncs(), 1u);
  // save() knows nothing of the poison, so a direct retry works once the injected fault is used
  // up, although the database stays poisoned.
  EXPECT_TRUE(m.save(manifest_path(dir.path()), ops).has_value());
}

TEST(ManifestFile, SavedManifestSurvivesACrash) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  const std::string path = manifest_path(dir.path());
  Manifest m;
  m.last_seq = 42;
  m.cfs.push_back(CfManifest{"a", "", {table(3, 0, "a", "b")}});
  ASSERT_TRUE(m.save(path, ops).has_value());
  // The test syncs nothing itself, so what load() finds after the crash was made durable by save()
  // alone.
  ops->crash();
  auto back = Manifest::load(path, ops);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

// ---------------------------------------------------------------------------------------------
// Mutated input never crashes the decoder: it gives a manifest or the one Corruption error.

TEST(ManifestFuzz, MutatedBytesDecodeOrFailCleanly) {
  // The variable allows longer or shorter runs. Text that is not a number gives 0 iterations.
  const char* env = std::getenv("KELVARIN_FUZZ_ITERS");
  const int iters = env ? std::atoi(env) : 3000;
  // A fixed seed makes a failure repeatable from run to run.
  std::mt19937_64 rng(0x6b656c76);

  Manifest base;
  base.next_file = 77;
  base.last_seq = 1234;
  base.wal_layout = WalLayout::Unified;
  for (int c = 0; c < 3; ++c) {
    CfManifest cf{"cf" + std::to_string(c), std::string(5, static_cast<char>(c)), {}};
    for (int t = 0; t < 4; ++t) {
      // Numbers are 0 to 3, 10 to 13 and 20 to 23, unique across families. A repeat would make
      // decode() refuse even the unedited body, and the mutations would reach little else.
      SstMeta s = table(static_cast<uint64_t>(c * 10 + t), static_cast<uint32_t>(t), "k", "z");
      // The mix gives sections that cover only some tables: table 1 has just a partition, tables 0
      // and 2 just a time, and table 3 all three fields.
      if (t % 2) s.partition = "p";
      if (t == 3) s.tier = "cold";
      if (t != 1) s.created_ns = 1000u + static_cast<uint64_t>(t);
      cf.ssts.push_back(s);
    }
    base.cfs.push_back(cf);
  }
  const std::string good = base.encode();
  const std::string body = good.substr(0, good.size() - 4);

  int decoded = 0;
  for (int i = 0; i < iters; ++i) {
    std::string b = body;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Overwrites, truncates, inserts or deletes. The empty checks avoid a modulo by zero after
      // an earlier truncation to nothing; inserting needs none, since size + 1 is at least 1 and
      // also allows a position at the very end.
      switch (rng() % 4) {
        case 0:
          if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
          break;
        case 1:
          if (!b.empty()) b.resize(rng() % b.size());
          break;
        case 2:
          b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), static_cast<char>(rng()));
          break;
        default:
          if (!b.empty()) b.erase(b.begin() + static_cast<long>(rng() % b.size()));
      }
    }
    // Half the time fix the CRC up, so that the structural checks behind it are reached.
    std::string bytes = (rng() % 2) ? with_crc(b) : b + good.substr(good.size() - 4);
    auto r = Manifest::decode(bytes);
    if (r) {
      ++decoded;
      // Whatever decodes re-encodes to something that decodes to the same manifest.
      auto again = Manifest::decode(r->encode());
      // Manifests are compared, not bytes, because different bytes can mean the same thing: two
      // pairs for one index decode to the later one and are written back as a single pair.
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *r);
    } else {
      ASSERT_EQ(r.error().display(), "corruption: manifest: corrupt or invalid");
    }
  }
  // Records how many mutated inputs were accepted without requiring a number, which shows whether
  // the round-trip branch was reached at all.
  RecordProperty("decoded", decoded);
}

}  // namespace
}  // namespace kelvarin::tulmdb
