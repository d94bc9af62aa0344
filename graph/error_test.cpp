/*
 * Runs one table row per error kind through the kind, text and rejection checks, then reads the
 * shard and origin payloads back through their typed accessors.
 */
#include "graph/error.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarin::graph {
namespace {

TEST(GraphErrorTest, TextsAndRejectionClass) {
  struct Case {
    GraphError error;
    GraphError::Kind kind;
    std::string text;
    bool rejection;
  };
  // The storage and engine rows wrap the same corruption error and expect the same text, so the
  // storage wrapper must add no prefix. The decode row takes its expected text from the codec
  // error itself, so rewording that error does not break this test.
  const Case cases[] = {
      {GraphError::storage(storage::StorageError(tulmdb::TulmError::corruption("bad block"))),
       GraphError::Kind::Storage, "corruption: bad block", false},
      {GraphError::tulm(tulmdb::TulmError::corruption("bad block")), GraphError::Kind::Tulm,
       "corruption: bad block", false},
      {GraphError::decode(proto::CodecError(proto::CodecError::Kind::Truncated)),
       GraphError::Kind::Decode, proto::CodecError(proto::CodecError::Kind::Truncated).display(),
       false},
      {GraphError::shard_mismatch(4, 3), GraphError::Kind::ShardMismatch,
       "batch shard_id 3 does not match target shard 4", true},
      {GraphError::missing_endpoint("dst"), GraphError::Kind::MissingEndpoint,
       "edge endpoint not found in shard: dst", true},
      {GraphError::empty_effect(), GraphError::Kind::EmptyEffect, "effect has no op set", true},
      {GraphError::unknown_write_origin(-1), GraphError::Kind::UnknownWriteOrigin,
       "unknown write origin: -1", true},
      {GraphError::privileged_write_origin(2), GraphError::Kind::PrivilegedWriteOrigin,
       "normal proposal boundary rejects privileged write origin: 2", true},
      {GraphError::immutable_pack_record(), GraphError::Kind::ImmutablePackRecord,
       "normal writes cannot mutate Pack-tagged graph records", true},
      {GraphError::invalid_batch("too many effects"), GraphError::Kind::InvalidBatch,
       "invalid effects batch: too many effects", true},
      {GraphError::resource_limit("row-count"), GraphError::Kind::ResourceLimit,
       "graph authorization scan exceeds row-count limit", true},
      {GraphError::upgrade_required("x"), GraphError::Kind::UpgradeRequired,
       "graph storage layout requires upgrade: x", false},
      {GraphError::malformed("y"), GraphError::Kind::Malformed, "malformed data: y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
    // A bare true/false mismatch would not tell which row failed, so the row's text is added to
    // the message.
    EXPECT_EQ(c.error.is_deterministic_rejection(), c.rejection) << c.text;
  }
  // Two different numbers, so that swapping expected and found would show.
  const auto mismatch = GraphError::shard_mismatch(4, 3);
  // An assertion, not an expectation: it ends the test before the next line dereferences a null
  // pointer.
  ASSERT_NE(mismatch.shards(), nullptr);
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*mismatch.shards(), (GraphError::Shards{4, 3}));
  // `origin()` points into the error, which is a temporary here and dies with its statement, so
  // the next line builds another instead of reusing the pointer.
  ASSERT_NE(GraphError::unknown_write_origin(3).origin(), nullptr);
  EXPECT_EQ(*GraphError::unknown_write_origin(3).origin(), 3);
}

}  // namespace
}  // namespace kelvarin::graph
