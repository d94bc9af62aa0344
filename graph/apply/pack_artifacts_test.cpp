/*
 * Exercises the replicated Pack rows from the chunk rules up to the streamed copy. The shape test
 * edits one valid chunk at a time and needs no store, while the fixture tests commit rows through
 * short transactions and read them back through the public readers. Chunks pass through
 * `put_chunk` into `pack_index` and come out through `copy`, which keeps both the status and the
 * bytes that reached the sink. Some tests also place raw bytes under a key to reach states the put
 * functions would not produce. Expected error texts are compared in full, so rewording a message
 * breaks these tests.
 */
#include "graph/apply/pack_artifacts.h"

#include <gtest/gtest.h>

#include "graph/apply/pack_rows.h"
#include "graph/apply/testutil/pack_fixture.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

constexpr uint64_t kScope = 5;

// The piece size equals the whole length, so the result is ordinal 0 of 1 and its chunk and
// artifact digests cover the same bytes.
v1::PutPackArtifactChunk single(std::string bytes) {
  return artifact_chunk(kScope, "pack a", bytes, bytes.size(), 0);
}

TEST(PackArtifactChunkShape, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(v1::PutPackArtifactChunk&)> edit;
    const char* text;
  };
  // An edit may break several rules at once, and the expected text then fixes which one is
  // reported. With 0 chunks, ordinal 0 is out of range too, yet the count is named first; a
  // 31-byte digest also differs from the chunk digest, yet its width is named first.
  const Case cases[] = {
      {"scope 0", [](auto& c) { c.set_pack_scope_id(0); },
       "Pack artifact requires an exact nonzero scope"},
      {"CID bytes that do not parse", [](auto& c) { c.set_pack_cid("\x01\x55"); },
       "Pack artifact contains invalid CID bytes"},
      {"CID bytes with a padded varint",
       [](auto& c) { c.set_pack_cid("\x81\x00" + c.pack_cid().substr(1)); },
       "Pack artifact contains invalid CID bytes"},
      {"a version-0 CID is canonical only as bare bytes",
       [](auto& c) {
         // The digest is filler: the shape rules check the form of the CID and do not tie it to
         // the chunk's bytes. The null text below marks the one edit that must be accepted.
         common::Cid v0{0, common::kCodecDagPb, common::kHashSha2_256, std::string(32, 'a')};
         c.set_pack_cid(v0.to_bytes());
       },
       nullptr},
      {"0 chunks", [](auto& c) { c.set_total_chunks(0); },
       "Pack artifact chunk count exceeds limit"},
      {"2,049 chunks", [](auto& c) { c.set_total_chunks(2049); },
       "Pack artifact chunk count exceeds limit"},
      {"ordinal past the count", [](auto& c) { c.set_ordinal(1); },
       "Pack artifact ordinal exceeds chunk count"},
      {"no bytes", [](auto& c) { c.set_bytes(""); }, "Pack artifact chunk size exceeds limit"},
      {"262,145 bytes",
       [](auto& c) {
         // One byte over `kMaxPackChunkBytes`. The total is raised with it, so that it stays
         // consistent with the chunk and the size is the rule at stake.
         c.set_bytes(std::string(262'145, 'z'));
         c.set_total_bytes(262'145);
       },
       "Pack artifact chunk size exceeds limit"},
      {"total below the chunk", [](auto& c) { c.set_total_bytes(3); },
       "Pack artifact total size is inconsistent"},
      {"total above what the chunks can hold",
       [](auto& c) {
         // Two chunks hold at most 2 * 262,144 = 524,288 bytes, so a total of 524,289 can't be
         // reached however the artifact is cut. The 4 bytes of ordinal 0 still pass the earlier
         // rules.
         c.set_total_chunks(2);
         c.set_total_bytes(2 * 262'144 + 1);
       },
       "Pack artifact total size is inconsistent"},
      {"digest of 31 bytes", [](auto& c) { c.set_artifact_digest(std::string(31, 'd')); },
       "Pack artifact digest must be 32 bytes"},
      {"wrong chunk digest", [](auto& c) { c.set_chunk_digest(std::string(32, 'd')); },
       "Pack artifact chunk digest mismatch"},
      {"single chunk whose artifact digest differs",
       [](auto& c) { c.set_artifact_digest(std::string(32, 'd')); },
       "single-chunk Pack artifact metadata mismatch"},
      {"single chunk whose total differs", [](auto& c) { c.set_total_bytes(5); },
       "single-chunk Pack artifact metadata mismatch"},
  };
  // The unedited chunk must pass, otherwise a refusal in the loop would prove nothing about the
  // edit.
  ASSERT_TRUE(validate_pack_artifact_chunk_shape(single("abcd")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::PutPackArtifactChunk chunk = single("abcd");
    c.edit(chunk);
    auto s = validate_pack_artifact_chunk_shape(chunk);
    if (!c.text) {
      EXPECT_TRUE(s) << s.error().display();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), fmt::format("invalid effects batch: {}", c.text));
    // The same defect read back from the store is blamed on the data, not the batch: whichever
    // rule failed, one Malformed text replaces the InvalidBatch detail.
    EXPECT_EQ(validate_stored_pack_artifact_chunk(chunk, 0).error().display(),
              "malformed data: stored Pack artifact chunk");
  }
  // The chunk is valid in itself but says ordinal 0 where 1 is expected, so a row stored under the
  // wrong ordinal is refused.
  EXPECT_EQ(validate_stored_pack_artifact_chunk(single("abcd"), 1).error().display(),
            "malformed data: stored Pack artifact chunk");
}

class PackArtifactsTest : public ApplyFixture {
 protected:
  // Runs the put in a transaction of its own and commits only on success; a refused chunk leaves
  // without a commit.
  GraphStatus put_chunk(const v1::PutPackArtifactChunk& c) {
    auto txn = store().begin();
    auto s = put_pack_artifact_chunk(txn, store(), kShard, c);
    if (s) {
      EXPECT_TRUE(txn.commit());
    }
    return s;
  }
  GraphStatus put_marker(const v1::PutPackForkMarker& m) {
    auto txn = store().begin();
    auto s = put_pack_fork_marker(txn, store(), kShard, m);
    if (s) {
      EXPECT_TRUE(txn.commit());
    }
    return s;
  }
  // The bytes are kept beside the status because a failed copy may already have delivered some,
  // and the tests check exactly how many.
  struct Copy {
    GraphStatus status;
    std::string bytes;
  };
  Copy copy(uint64_t max_bytes) {
    Copy out;
    out.status =
        copy_pack_artifact(store(), kShard, kScope, pack_cid("pack a").to_bytes(), max_bytes,
                           [&](std::string_view b) -> std::expected<void, std::string> {
                             out.bytes.append(b);
                             return {};
                           });
    return out;
  }
};

TEST_F(PackArtifactsTest, ChunksAreWrittenOnce) {
  const std::string artifact = "the whole artifact, cut in pieces";
  const auto c0 = artifact_chunk(kScope, "pack a", artifact, 8, 0);
  ASSERT_TRUE(put_chunk(c0));
  // Comparing whole dumps shows that an identical second put changes no row anywhere, not merely
  // that it succeeds.
  const StoreDump before = dump();
  ASSERT_TRUE(put_chunk(c0));
  EXPECT_EQ(dump(), before);
  v1::PutPackArtifactChunk changed = c0;
  changed.mutable_bytes()->back() ^= 1;
  auto s = put_chunk(changed);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(),
            "invalid effects batch: Pack artifact chunk conflicts with committed bytes");
}

TEST_F(PackArtifactsTest, CopyStreamsAndProvesTheArtifact) {
  const std::string artifact = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes, 4 chunks
  // Chunks may arrive in any order. At 10 bytes a piece the 36 bytes split into 10, 10, 10 and 6,
  // so ordinal 3 is the short last one.
  for (uint32_t i : {3u, 0u, 1u})
    ASSERT_TRUE(put_chunk(artifact_chunk(kScope, "pack a", artifact, 10, i)));
  // Chunks 0, 1 and 3: the gap is found after 0 and 1 reached the sink.
  Copy gap = copy(1 << 20);
  ASSERT_FALSE(gap.status);
  EXPECT_EQ(gap.status.error().display(),
            "malformed data: Pack artifact chunks are not consecutive");
  EXPECT_EQ(gap.bytes, artifact.substr(0, 20));

  ASSERT_TRUE(put_chunk(artifact_chunk(kScope, "pack a", artifact, 10, 2)));
  Copy whole = copy(1 << 20);
  ASSERT_TRUE(whole.status) << whole.status.error().display();
  EXPECT_EQ(whole.bytes, artifact);
  // The limit is 35 for a 36-byte artifact. The first chunk of 10 would fit, but the sink stays
  // empty, so the declared total is checked before any byte is delivered.
  Copy tight = copy(artifact.size() - 1);
  ASSERT_FALSE(tight.status);
  EXPECT_EQ(tight.status.error().kind(), GraphError::Kind::ResourceLimit);
  EXPECT_EQ(tight.status.error().display(),
            "graph authorization scan exceeds Pack artifact bytes limit");
  EXPECT_TRUE(tight.bytes.empty());

  auto other_cid =
      copy_pack_artifact(store(), kShard, kScope, pack_cid("pack b").to_bytes(), 1 << 20,
                         [](std::string_view) -> std::expected<void, std::string> { return {}; });
  EXPECT_EQ(other_cid.error().display(), "malformed data: Pack artifact CID mismatch");
  auto failing_sink =
      copy_pack_artifact(store(), kShard, kScope, pack_cid("pack a").to_bytes(), 1 << 20,
                         [](std::string_view) -> std::expected<void, std::string> {
                           // The text returned by the sink aborts the copy and surfaces as a Tulm
                           // error, which keeps output failures apart from Malformed stored data.
                           return std::unexpected("disk full");
                         });
  ASSERT_FALSE(failing_sink);
  EXPECT_EQ(failing_sink.error().kind(), GraphError::Kind::Tulm);
  // Scope 6 holds no chunk at all, which is reported as missing rather than incomplete.
  auto missing =
      copy_pack_artifact(store(), kShard, kScope + 1, pack_cid("pack a").to_bytes(), 1 << 20,
                         [](std::string_view) -> std::expected<void, std::string> { return {}; });
  EXPECT_EQ(missing.error().display(), "malformed data: Pack artifact is missing");
}

TEST_F(PackArtifactsTest, IncompleteAndForgedArtifactsAreRefused) {
  const std::string artifact = "0123456789abcdefghij";
  // Ordinal 0 of 2 is stored. Nothing follows it, so there is no gap to find; the copy ends with
  // 10 of 20 bytes and fails on completeness.
  ASSERT_TRUE(put_chunk(artifact_chunk(kScope, "pack a", artifact, 10, 0)));
  EXPECT_EQ(copy(1 << 20).status.error().display(), "malformed data: Pack artifact is incomplete");
  // A second chunk whose own digest holds but whose bytes are not the artifact's.
  v1::PutPackArtifactChunk forged = artifact_chunk(kScope, "pack a", artifact, 10, 1);
  // The forged piece keeps the length, count, total and artifact digest, so the put accepts it and
  // the copy finds 10 + 10 = 20 bytes. Only the digest over the whole stream can expose it.
  forged.set_bytes("ABCDEFGHIJ");
  forged.set_chunk_digest(blake3_bytes("ABCDEFGHIJ"));
  ASSERT_TRUE(put_chunk(forged));
  EXPECT_EQ(copy(1 << 20).status.error().display(),
            "malformed data: Pack artifact digest mismatch");
}

TEST_F(PackArtifactsTest, ForkMarkers) {
  v1::PutPackForkMarker m;
  m.set_marker_id(B(U(9)));
  m.set_group_id("dest");
  m.set_pack_cid(pack_cid("pack a").to_bytes());
  m.set_operation_id("op-1");
  m.set_forked_at_us(100);
  v1::PutPackForkMarker no_op = m;
  no_op.clear_operation_id();
  EXPECT_EQ(put_marker(no_op).error().display(),
            "invalid effects batch: Pack fork marker identity must be non-empty");
  v1::PutPackForkMarker short_id = m;
  short_id.set_marker_id("short");
  EXPECT_EQ(put_marker(short_id).error().display(), "invalid effects batch: uuid is not 16 bytes");

  // An absent marker is a successful read holding no value, not an error.
  auto none = read_pack_fork_marker(store(), kShard, B(U(9)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(put_marker(m));
  ASSERT_TRUE(put_marker(m));
  // Only the time differs, 100 against 101, and that is already a conflict: a retry must repeat
  // the marker exactly, including its original time.
  v1::PutPackForkMarker later = m;
  later.set_forked_at_us(101);
  EXPECT_EQ(put_marker(later).error().display(),
            "invalid effects batch: Pack fork marker conflicts with committed operation");
  auto read = read_pack_fork_marker(store(), kShard, B(U(9)));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->forked_at_us(), 100);
  // A scope with nothing but fork markers has an empty inventory.
  EXPECT_TRUE(*pack_scope_inventory_is_empty(store(), kShard, kScope));
  // The value is no chunk encoding, yet the check below answers without an error: emptiness
  // depends on the keys present, not on what they hold.
  put(Cf::pack_index, keys::pack_artifact_chunk_key(kShard, kScope, 0), "x");
  EXPECT_FALSE(*pack_scope_inventory_is_empty(store(), kShard, kScope));
  EXPECT_TRUE(*pack_scope_inventory_is_empty(store(), kShard, kScope + 1));
}

TEST_F(PackArtifactsTest, RecordIndexFollowsTheScopeAndCountsVanishAtZero) {
  auto txn = store().begin();
  const std::string t5 = pack_tag(5);
  const std::string t6 = pack_tag(6);
  // The last two arguments are the record's former and new tag; `nullopt` means it was in no scope
  // before.
  ASSERT_TRUE(
      maintain_pack_record_index(txn, store(), kShard, U(1), kPackKindNode, std::nullopt, t5));
  // Both updates share a transaction and add up to {1, 1}, so the second must see the first before
  // the commit. No edge was indexed: counts and index rows are maintained by separate calls.
  ASSERT_TRUE(update_pack_scope_counts(txn, store(), kShard, types::AclTag::pack(5), 1, 0));
  ASSERT_TRUE(update_pack_scope_counts(txn, store(), kShard, types::AclTag::pack(5), 0, 1));
  ASSERT_TRUE(txn.commit());
  const StoreDump before = dump();
  {
    auto t = store().begin();
    ASSERT_TRUE(maintain_pack_record_index(t, store(), kShard, U(1), kPackKindNode, t5, t5));
    ASSERT_TRUE(t.commit());
  }
  EXPECT_EQ(dump(), before);
  {
    auto t = store().begin();
    // A change of tag moves the row from scope 5 to scope 6 but leaves the counts of scope 5 at
    // {1, 1}; adjusting them is up to the caller.
    ASSERT_TRUE(maintain_pack_record_index(t, store(), kShard, U(1), kPackKindNode, t5, t6));
    ASSERT_TRUE(t.commit());
  }
  EXPECT_FALSE(get(Cf::pack_index, keys::pack_record_key(kShard, 5, kPackKindNode, U(1))));
  EXPECT_TRUE(get(Cf::pack_index, keys::pack_record_key(kShard, 6, kPackKindNode, U(1))));
  EXPECT_EQ(*read_pack_scope_counts(store(), kShard, 5), (PackScopeCounts{1, 1}));
  {
    auto t = store().begin();
    // Reaching zero on both sides deletes the row instead of storing zeros, and the reader then
    // takes the absent row as {0, 0}.
    ASSERT_TRUE(update_pack_scope_counts(t, store(), kShard, types::AclTag::pack(5), -1, -1));
    ASSERT_TRUE(t.commit());
  }
  EXPECT_EQ(*read_pack_scope_counts(store(), kShard, 5), (PackScopeCounts{0, 0}));
  EXPECT_TRUE(rows(Cf::s_meta).empty());
  // The scope is appended as eight big-endian bytes, seven zeros and a 5. The one-byte value must
  // be refused as Malformed, not read as zero.
  put(Cf::s_meta, keys::meta_key(kShard, kPackScopeCountsTag) + std::string(7, '\0') + "\5", "x");
  EXPECT_EQ(read_pack_scope_counts(store(), kShard, 5).error().display(),
            "malformed data: Pack scope count row is not 16 bytes");
}

}  // namespace
}  // namespace kelvarin::graph::apply
